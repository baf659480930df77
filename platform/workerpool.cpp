#include "platform/workerpool.h"

WorkerPool::~WorkerPool() {
    stopAll();
    std::list<Entry> entries;
    {
        std::lock_guard lock(m_mutex);
        entries.swap(m_entries);
    }
    entries.clear(); // each jthread joins
}

std::stop_source WorkerPool::start(std::function<void(std::stop_token)> job) {
    reapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([job = std::move(job), done](std::stop_token token) {
        job(std::move(token));
        done->store(true, std::memory_order_release);
    });
    std::stop_source source = thread.get_stop_source();
    std::lock_guard lock(m_mutex);
    m_entries.push_back(Entry{std::move(thread), std::move(done)});
    return source;
}

size_t WorkerPool::running() const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const Entry &e : m_entries)
        n += !e.done->load(std::memory_order_acquire);
    return n;
}

void WorkerPool::stopAll() {
    std::lock_guard lock(m_mutex);
    for (Entry &e : m_entries)
        e.thread.request_stop();
}

void WorkerPool::reapFinished() {
    std::list<Entry> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            auto next = std::next(it);
            if (it->done->load(std::memory_order_acquire))
                finished.splice(finished.end(), m_entries, it);
            it = next;
        }
    }
    // Their jobs have returned: joining only collects threads that are on their way out.
}
