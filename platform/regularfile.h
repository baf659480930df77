#pragma once

#include <QByteArray>
#include <QString>

#include "platform/error.h"

// The whole of a file the user named in a setting, read without ever blocking: it is opened
// without waiting (a FIFO or a device would otherwise hold the caller until someone writes) and
// read only when it is a regular file of at most `maxBytes`; otherwise why not.
Expected<QByteArray> readRegularFile(const QString &path, qint64 maxBytes);
