#include "platform/partialfile.h"

#include <fcntl.h>

#include "platform/bodywriter.h"

PartialFile::PartialFile(std::shared_ptr<const OpenFolder> folder, QByteArray target, bool hashing,
                         BodyWriter *writer)
    : m_folder(std::move(folder)), m_file(m_folder ? m_folder->fd() : AT_FDCWD, std::move(target)),
      m_hashing(hashing), m_writer(writer) {}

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
    if (!m_file.isOpen()) {
        if (const int error = m_file.open())
            return error;
        // A body begun again (on a fresh connection) is hashed from its start.
        if (m_hashing)
            m_hash = std::make_unique<Sha256>();
    }
    if (const int error = m_file.write(data, length))
        return error;
    // The same bytes as went to the file, while they are at hand: the file is never read again.
    if (m_hash)
        m_hash->add(data, length);
    return 0;
}

int PartialFile::commit() {
    int error = settle();
    if (!error)
        error = m_file.commit();
    if (error)
        drop();
    return error;
}

QByteArray PartialFile::digest() {
    settle();
    return m_hash ? m_hash->hex() : QByteArray();
}

void PartialFile::drop() {
    settle(); // nothing of it is being written meanwhile
    m_failed = 0;
    m_file.drop();
    m_bytes = 0;
    m_hash.reset();
}
