#pragma once

#include <optional>

#include "download/transferscheduler.h"
#include "platform/filestamp.h"

class RunRecord;

// A picture placed from an earlier run's file: its size and digest, and the stamp of the file
// placed.
struct PlacedCopy {
    qint64 bytes = 0;
    QByteArray sha256;
    std::optional<FileStamp> stamp;
};

// Places the file an earlier run saved from the same address as the job's file, when it is still
// there as it was saved: a hard link, or a copy where the file system will not link. A file whose
// stamp (size, modification time, inode, change time) is the one recorded with its digest is
// trusted without reading it; any other is read, and placed only when its size and digest are the
// recorded ones. Throws RecordError when the record cannot be read.
std::optional<PlacedCopy> placeEarlierCopy(RunRecord &record, const PictureJob &job);
