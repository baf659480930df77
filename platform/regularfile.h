#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

// The whole of a file the user named in a setting, read without ever blocking: it is opened
// without waiting (a FIFO or a device would otherwise hold the caller until someone writes) and
// read only when it is a regular file of at most `maxBytes`. Nothing, with `error` set, otherwise.
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, QString *error);
