/*
 * Passes chunks from queue to one worker job through a deque guarded by m_mutex, with m_changed
 * waking both sides. Each file's m_queued counts its chunks not yet dealt with, and settle and
 * written go by that count.
 */
#include "platform/bodywriter.h"

#include "platform/partialfile.h"

void BodyWriter::queue(PartialFile &file, const char *data, size_t length) {
    std::unique_lock lock(m_mutex);
    if (!m_serving) {
        m_serving = true;
        m_pool.start([this](std::stop_token stop) { serve(stop); });
    }
    // Tested before adding, so the total can pass the limit by one chunk, however large.
    m_changed.wait(lock, [this] { return m_queuedBytes < kMaxQueuedBytes; });
    m_chunks.push_back({&file, QByteArray(data, qsizetype(length))});
    m_queuedBytes += length;
    ++file.m_queued;
    m_changed.notify_all();
}

void BodyWriter::settle(PartialFile &file) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&file] { return file.m_queued == 0; });
}

bool BodyWriter::written(const PartialFile &file) {
    std::lock_guard lock(m_mutex);
    return file.m_queued == 0;
}

void BodyWriter::serve(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    // A stop ends the loop only once m_chunks is empty, so chunks already queued are still
    // handled.
    while (m_changed.wait(lock, stop, [this] { return !m_chunks.empty(); })) {
        Chunk chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        lock.unlock();
        // After a failure the file takes nothing more: its transfer is ending.
        PartialFile &file = *chunk.file;
        if (file.m_failed == 0)
            file.m_failed = file.append(chunk.bytes.constData(), size_t(chunk.bytes.size()));
        // Counted down only after the append, so a zero m_queued means no write to the file is
        // still running.
        lock.lock();
        m_queuedBytes -= size_t(chunk.bytes.size());
        --file.m_queued;
        m_changed.notify_all();
    }
}
