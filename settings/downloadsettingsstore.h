#pragma once

#include <QByteArray>
#include <QStringList>
#include <QVariantMap>

#include "platform/error.h"
#include "settings/downloadsettings.h"

class IniDocument;

// Settings as read, with what was wrong in them: one line per bad value, naming its key, the
// value and the default used in its place.
struct LoadedDownloadSettings {
    DownloadSettings settings;
    QStringList problems;
};

// The download settings from the values of the "[download]" group (text, or a list: the lines of
// a key written several times, as `header` is). A value missing or empty keeps its default
// quietly; one that is wrong keeps it and is named in `problems`, and so is a key the group does
// not have. `home` stands for "~/" in paths. Reads nothing else.
LoadedDownloadSettings downloadSettingsFrom(const QVariantMap &group, const QString &home);
// The same from a whole settings file: "[download]", and a host rule from each "[host:NAME]"
// group. Other groups belong to others.
LoadedDownloadSettings downloadSettingsFrom(const IniDocument &file, const QString &home);

// ~/.config/pelix/pelix.conf (under $XDG_CONFIG_HOME when it is set).
QString downloadSettingsFile();
// The text of a settings file, empty when there is none; why not when it is there but cannot be
// read (a FIFO in its place is not waited on).
Expected<QByteArray> readSettingsFile(const QString &path);
// The download settings a user may change, read from that file; each problem starts with the
// file's path.
LoadedDownloadSettings loadDownloadSettingsFile();
// The same, without the problems.
DownloadSettings loadDownloadSettings();
