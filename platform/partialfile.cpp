#include "platform/partialfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <QRandomGenerator>

namespace {
std::atomic<bool> g_unnamedFiles{true};

// A file opened unnamed is given its name through its /proc/self/fd link, which needs /proc.
bool procLinksWork() {
    static const bool work = ::access("/proc/self/fd", X_OK) == 0;
    return work;
}
} // namespace

void PartialFile::setUnnamedFiles(bool allowed) {
    g_unnamedFiles = allowed;
}

PartialFile::PartialFile(std::shared_ptr<const OpenFolder> folder, QByteArray target, bool hashing, int mode)
    : m_folder(std::move(folder)), m_target(std::move(target)), m_hashing(hashing), m_mode(mode) {}

int PartialFile::dirFd() const {
    return m_folder ? m_folder->fd() : AT_FDCWD;
}

// The folder the target goes into, as a path from dirFd().
QByteArray PartialFile::targetFolder() const {
    if (m_folder)
        return ".";
    const qsizetype slash = m_target.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : m_target.left(slash);
}

// First as a file without a name in the target's folder (O_TMPFILE), named only once the body is
// whole: nothing half written is ever seen under any name, nothing is left behind when the program
// dies meanwhile, and putting it in place costs one link instead of a rename. Where the file system
// has no such files, a named temporary file beside the target. Not mkstemp: its files are private
// to the owner, and a saved picture should get the permissions the user's umask gives any new file.
int PartialFile::open() {
    if (g_unnamedFiles && procLinksWork()) {
        m_fd = ::openat(dirFd(), targetFolder().constData(), O_WRONLY | O_TMPFILE | O_CLOEXEC, m_mode);
        if (m_fd >= 0) {
            m_unnamed = true;
            startHashing();
            return 0;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno; // the named file would fail the same way: no folder, no room, no descriptor
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray path = temporaryName();
        m_fd = ::openat(dirFd(), path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, m_mode);
        if (m_fd >= 0) {
            m_temporary = path;
            startHashing();
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return errno;
}

QByteArray PartialFile::temporaryName() const {
    return m_target + ".part-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

// A body begun again (on a fresh connection) is hashed from its start.
void PartialFile::startHashing() {
    if (m_hashing)
        m_hash = std::make_unique<Sha256>();
}

int PartialFile::write(const char *data, size_t length) {
    if (m_fd < 0)
        if (const int error = open())
            return error;
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::write(m_fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += size_t(n);
    }
    // The same bytes as went to the file, while they are at hand: the file is never read again.
    if (m_hash)
        m_hash->add(data, length);
    m_bytes += qint64(length);
    return 0;
}

// Gives the unnamed file the name `name`: 0, or the errno of what failed.
int PartialFile::link(const QByteArray &name) const {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m_fd);
    return ::linkat(AT_FDCWD, self, dirFd(), name.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int PartialFile::commitUnnamed() {
    int error = link(m_target);
    if (error == EEXIST) {
        // A file is there already (a picture fetched again): named beside it first, then renamed
        // over it, so that one or the other is always there whole.
        QByteArray temporary;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            temporary = temporaryName();
            error = link(temporary);
        }
        if (!error && ::renameat(dirFd(), temporary.constData(), dirFd(), m_target.constData()) != 0) {
            error = errno;
            ::unlinkat(dirFd(), temporary.constData(), 0);
        }
    }
    const int fd = std::exchange(m_fd, -1);
    m_unnamed = false;
    if (::close(fd) != 0 && !error) {
        error = errno;
        ::unlinkat(dirFd(), m_target.constData(), 0);
    }
    if (error)
        drop();
    return error;
}

int PartialFile::commit() {
    if (m_unnamed)
        return commitUnnamed();
    const int fd = std::exchange(m_fd, -1);
    int error = 0;
    if (::close(fd) != 0)
        error = errno;
    else if (::renameat(dirFd(), m_temporary.constData(), dirFd(), m_target.constData()) != 0)
        error = errno;
    if (error)
        drop();
    else
        m_temporary.clear();
    return error;
}

QByteArray PartialFile::digest() {
    return m_hash ? m_hash->hex() : QByteArray();
}

void PartialFile::drop() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_unnamed = false;
    if (!m_temporary.isEmpty())
        ::unlinkat(dirFd(), m_temporary.constData(), 0);
    m_temporary.clear();
    m_bytes = 0;
    m_hash.reset();
}
