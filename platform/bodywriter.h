#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>

#include <QByteArray>

#include "platform/workerpool.h"

class PartialFile;

// Writes and hashes the bodies of pictures on a thread of its own, in the order they were handed
// over, so that the thread driving the transfers spends its time on the connections. With many
// pictures over one HTTP/2 connection that thread is what bounds the run, and writing each body
// and taking its SHA-256 cost it about a third of its time. A PartialFile given a writer hands
// its bytes here (a copy; while more than kMaxQueuedBytes wait, the one handing over waits too)
// and settles, waiting for what it handed over, before it is committed or dropped.
class BodyWriter {
public:
    static constexpr size_t kMaxQueuedBytes = 16 << 20;

    BodyWriter() = default;
    ~BodyWriter() = default; // every file it wrote for has settled by now
    BodyWriter(const BodyWriter &) = delete;
    BodyWriter &operator=(const BodyWriter &) = delete;

    void queue(PartialFile &file, const char *data, size_t length);
    // Returns once everything queued for `file` is written (or has failed).
    void settle(PartialFile &file);
    bool written(const PartialFile &file);

private:
    struct Chunk {
        PartialFile *file;
        QByteArray bytes;
    };
    void serve(std::stop_token stop);

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<Chunk> m_chunks;
    size_t m_queuedBytes = 0;
    bool m_serving = false;
    WorkerPool m_pool{1}; // last: its job is stopped and waited for first
};
