/*
 * Builds a FileStamp from a single fstatat call, folding each pair of seconds and nanoseconds into
 * one count.
 */
#include "platform/filestamp.h"

#include <fcntl.h>
#include <sys/stat.h>

std::optional<FileStamp> stampOf(int folder, const QByteArray &name) {
    struct stat st {};
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    constexpr qint64 kNs = 1000000000;
    // A time of 2 s and 5 ns becomes 2000000005.
    return FileStamp{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                     quint64(st.st_ino), qint64(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}
