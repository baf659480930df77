#include "platform/partialfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <QRandomGenerator>

#include "platform/bodywriter.h"

PartialFile::PartialFile(std::shared_ptr<const OpenFolder> folder, QByteArray target, bool hashing,
                         BodyWriter *writer)
    : m_folder(std::move(folder)), m_target(std::move(target)), m_hashing(hashing), m_writer(writer) {}

int PartialFile::dirFd() const {
    return m_folder ? m_folder->fd() : AT_FDCWD;
}

// Not mkstemp: its files are private to the owner, and a saved picture should get the
// permissions the user's umask gives any new file.
int PartialFile::open() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray path =
            m_target + ".part-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        m_fd = ::openat(dirFd(), path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            m_temporary = path;
            // A body begun again (on a fresh connection) is hashed from its start.
            if (m_hashing)
                m_hash = std::make_unique<Sha256>();
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return errno;
}

int PartialFile::write(const char *data, size_t length) {
    if (const int error = m_failed.load())
        return error;
    if (m_writer)
        m_writer->queue(*this, data, length);
    else if (const int error = append(data, length))
        return m_failed = error;
    m_bytes += qint64(length);
    return 0;
}

int PartialFile::settle() {
    if (m_writer)
        m_writer->settle(*this);
    return m_failed.load();
}

void PartialFile::handOverTo(BodyWriter *writer) {
    settle();
    m_writer = writer;
}

bool PartialFile::written() const {
    return !m_writer || m_writer->written(*this);
}

int PartialFile::append(const char *data, size_t length) {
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
    return 0;
}

int PartialFile::commit() {
    if (const int error = settle()) {
        drop();
        return error;
    }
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
    settle();
    return m_hash ? m_hash->hex() : QByteArray();
}

void PartialFile::drop() {
    settle(); // nothing of it is being written meanwhile
    m_failed = 0;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.isEmpty())
        ::unlinkat(dirFd(), m_temporary.constData(), 0);
    m_temporary.clear();
    m_bytes = 0;
    m_hash.reset();
}
