#include "platform/wholefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <QRandomGenerator>
#include <QString>

namespace {
std::atomic<bool> g_unnamedFiles{true};

constexpr char partialFileMark[] = ".part-";

// A file opened unnamed is given its name through its /proc/self/fd link, which needs /proc.
bool procLinksWork() {
    static const bool work = ::access("/proc/self/fd", X_OK) == 0;
    return work;
}
} // namespace

void WholeFile::setUnnamedFiles(bool allowed) {
    g_unnamedFiles = allowed;
}

WholeFile::WholeFile(int folder, QByteArray target, int mode)
    : m_folder(folder), m_target(std::move(target)), m_mode(mode) {}

// The folder the target goes into, as a path from m_folder.
QByteArray WholeFile::targetFolder() const {
    if (m_folder != AT_FDCWD)
        return ".";
    const qsizetype slash = m_target.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : m_target.left(slash);
}

QByteArray partialFileName(const QByteArray &target) {
    return target + partialFileMark + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

qsizetype partialFileTarget(QByteArrayView name) {
    const qsizetype at = name.lastIndexOf(QByteArrayView(partialFileMark));
    return at > 0 ? at : -1;
}

qsizetype partialFileTarget(QStringView name) {
    const qsizetype at = name.lastIndexOf(QLatin1StringView(partialFileMark));
    return at > 0 ? at : -1;
}

QByteArray WholeFile::temporaryName() const {
    return partialFileName(m_target);
}

int WholeFile::open() {
    if (g_unnamedFiles && procLinksWork()) {
        m_fd = ::openat(m_folder, targetFolder().constData(), O_WRONLY | O_TMPFILE | O_CLOEXEC, m_mode);
        if (m_fd >= 0) {
            m_unnamed = true;
            return 0;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno; // the named file would fail the same way: no folder, no room, no descriptor
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray path = temporaryName();
        m_fd = ::openat(m_folder, path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, m_mode);
        if (m_fd >= 0) {
            m_temporary = path;
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return errno;
}

int WholeFile::write(const char *data, size_t length) {
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::write(m_fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += size_t(n);
    }
    return 0;
}

// Gives the unnamed file the name `name`: 0, or the errno of what failed.
int WholeFile::link(const QByteArray &name) const {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m_fd);
    return ::linkat(AT_FDCWD, self, m_folder, name.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int WholeFile::commitUnnamed() {
    int error = link(m_target);
    if (error == EEXIST) {
        // A file is there already (a picture fetched again): named beside it first, then renamed
        // over it, so that one or the other is always there whole.
        QByteArray temporary;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            temporary = temporaryName();
            error = link(temporary);
        }
        if (!error && ::renameat(m_folder, temporary.constData(), m_folder, m_target.constData()) != 0) {
            error = errno;
            ::unlinkat(m_folder, temporary.constData(), 0);
        }
    }
    const int fd = std::exchange(m_fd, -1);
    m_unnamed = false;
    if (::close(fd) != 0 && !error) {
        error = errno;
        ::unlinkat(m_folder, m_target.constData(), 0);
    }
    return error;
}

int WholeFile::commit() {
    int error = 0;
    if (m_unnamed) {
        error = commitUnnamed();
    } else {
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0)
            error = errno;
        else if (::renameat(m_folder, m_temporary.constData(), m_folder, m_target.constData()) != 0)
            error = errno;
        else
            m_temporary.clear();
    }
    if (error)
        drop();
    return error;
}

void WholeFile::drop() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_unnamed = false;
    if (!m_temporary.isEmpty())
        ::unlinkat(m_folder, m_temporary.constData(), 0);
    m_temporary.clear();
}
