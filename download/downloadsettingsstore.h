#pragma once

#include <QStringList>
#include <QVariantMap>

#include "download/downloadtypes.h"

// Settings as read, with what was wrong in them: one line per bad value, naming its key, the
// value and the default used in its place.
struct LoadedDownloadSettings {
    DownloadSettings settings;
    QStringList problems;
};

// The download settings from the values of the "[download]" group as QSettings reads them (text,
// or a list where an unquoted comma split the value). A value missing or empty keeps its default
// quietly; one that is wrong keeps it and is named in `problems`. `home` stands for "~/" in
// caFile. Reads nothing else.
LoadedDownloadSettings downloadSettingsFrom(const QVariantMap &group, const QString &home);

// The download settings a user may change, read from the "[download]" group of
// ~/.config/pelix/pelix.conf; each problem starts with the file's path.
LoadedDownloadSettings loadDownloadSettingsFile();
// The same, without the problems.
DownloadSettings loadDownloadSettings();
