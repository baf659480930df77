#pragma once

#include <optional>

#include <QByteArray>
#include <QtGlobal>

// What the file system says of a regular file without reading it: its size, modification time,
// inode and change time. A file whose stamp is what it was when its bytes were hashed has not been
// written to since (the way git's index trusts a file whose stat data is unchanged): writing
// changes the modification time, and anything that sets that back changes the change time.
struct FileStamp {
    qint64 bytes = -1;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    qint64 changedNs = 0;
    friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

// The stamp of the regular file `name` in the folder open as `folder` (AT_FDCWD: a path); a link
// at the name is not followed. Nothing when it is not a regular file or cannot be looked at.
std::optional<FileStamp> stampOf(int folder, const QByteArray &name);
