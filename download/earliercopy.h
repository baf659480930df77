#pragma once

#include <optional>

#include "download/transferscheduler.h"
#include "platform/sha256.h"

class RunRecord;

// Places the file an earlier run saved from the same address as the job's file, when it is still
// there as it was saved (its size, and its digest when the record has one): a hard link, or a copy
// where the file system will not link. Answers its size and digest. Throws RecordError when the
// record cannot be read.
std::optional<FileDigest> placeEarlierCopy(RunRecord &record, const PictureJob &job);
