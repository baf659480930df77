/*
 * Puts a file saved by an earlier run in place of a new transfer. Each recorded copy is tried in
 * turn: it is linked or copied under a temporary name, verified if its stamp does not vouch for
 * it, then renamed to its final name. A candidate that fails a step gives way to the next, and
 * nothing is returned when none is left.
 */
#include "download/earliercopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QFileInfo>

#include "platform/wholefile.h"
#include "record/runrecord.h"

// A copy of `from` as `name` in the folder, for file systems that will not link.
static bool copyInto(const QByteArray &from, int folder, const QByteArray &name) {
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool copied = out >= 0;
    // Null offsets make each call go on from both files' positions; 0 means the end, so n starts
    // at 1 to enter the loop.
    for (ssize_t n = 1; copied && n > 0;) {
        n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        copied = n >= 0;
    }
    // close() can still report a failed write, so the copy counts only after it.
    if (out >= 0 && ::close(out) != 0)
        copied = false;
    ::close(in);
    // O_EXCL means an open `out` is a file made here, so removing it harms no one else's.
    if (!copied && out >= 0)
        ::unlinkat(folder, name.constData(), 0);
    return copied;
}

std::optional<PlacedCopy> placeEarlierCopy(RunRecord &record, const PictureJob &job) {
    const int folder = job.folder ? job.folder->fd() : AT_FDCWD;
    const QByteArray to = QFile::encodeName(job.folder ? QFileInfo(job.file).fileName() : job.file);
    for (const RunRecord::SavedCopy &copy : record.savedCopies(job.url)) {
        // A retry may find its own target recorded.
        if (copy.file == job.file)
            continue;
        const QByteArray from = QFile::encodeName(copy.file);
        const std::optional<FileStamp> found = stampOf(AT_FDCWD, from);
        if (!found || found->bytes != copy.bytes)
            continue;
        const bool trusted = copy.stamp && *copy.stamp == *found && !copy.sha256.isEmpty();
        const QByteArray temporary = partialFileName(to);
        bool placed = ::linkat(AT_FDCWD, from.constData(), folder, temporary.constData(), 0) == 0;
        if (!placed && (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP))
            placed = copyInto(from, folder, temporary);
        if (!placed)
            continue;
        PlacedCopy result{copy.bytes, copy.sha256, std::nullopt};
        if (!trusted) {
            // Read once: a file edited since it was saved, even to the same size, is not taken for
            // the picture.
            const std::optional<FileDigest> digest = digestOfFileIn(folder, temporary);
            if (!digest || digest->bytes != copy.bytes ||
                (!copy.sha256.isEmpty() && digest->sha256 != copy.sha256)) {
                ::unlinkat(folder, temporary.constData(), 0);
                continue;
            }
            result.sha256 = digest->sha256;
        }
        if (::renameat(folder, temporary.constData(), folder, to.constData()) != 0) {
            ::unlinkat(folder, temporary.constData(), 0);
            continue;
        }
        // Taken last, since linking and renaming can alter the change time.
        result.stamp = stampOf(folder, to);
        return result;
    }
    return std::nullopt;
}
