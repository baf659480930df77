/*
 * Runs jobs on jthreads, keeping each thread in a list beside a shared flag that the thread sets
 * once its work has run out. start() first joins the threads already flagged, then gives the job a
 * thread of its own or queues it for the Cores threads. One mutex guards the lists, the queue, the
 * count and the stopping flag, and threads are joined outside it because a Cores thread needs it
 * to finish.
 */
#include "platform/workerpool.h"

WorkerPool::WorkerPool(unsigned coreThreads)
    : m_coreThreads(coreThreads > 0 ? coreThreads : std::max(1u, std::thread::hardware_concurrency())) {}

WorkerPool::~WorkerPool() {
    // A jthread's destructor stops only its own token. Cores jobs listen to separate sources, so
    // without this the joins below would wait for them unasked.
    stopAll();
    std::list<Entry> entries;
    {
        std::lock_guard lock(m_mutex);
        entries.swap(m_entries);
    }
    entries.clear(); // each jthread joins; a Cores thread first runs out its queue of stopped jobs
}

std::stop_source WorkerPool::start(Job job, Lane lane) {
    reapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    if (lane == Lane::Cores) {
        std::stop_source stop;
        if (m_stopping)
            stop.request_stop();
        m_queued.push_back({std::move(job), stop});
        // The count changes under the same lock as the queue, so a job pushed here is either seen
        // by a live Cores thread or gets a new one. With a bound of 4 and 4 running, a fifth job
        // waits.
        if (m_coreThreadsRunning < m_coreThreads) {
            ++m_coreThreadsRunning;
            m_entries.push_back(Entry{std::jthread([this, done] {
                                          serveCoresLane();
                                          done->store(true, std::memory_order_release);
                                      }),
                                      done});
        }
        return stop;
    }
    std::jthread thread([job = std::move(job), done](std::stop_token token) {
        job(std::move(token));
        done->store(true, std::memory_order_release);
    });
    std::stop_source source = thread.get_stop_source();
    // Read under the lock: either stopAll() finds this thread in the list, or its flag is seen
    // here.
    if (m_stopping)
        source.request_stop();
    m_entries.push_back(Entry{std::move(thread), std::move(done)});
    return source;
}

void WorkerPool::serveCoresLane() {
    for (;;) {
        Job job;
        std::stop_token token;
        // List iterators stay valid while other Cores threads insert and erase their own entries.
        std::list<std::stop_source>::iterator running;
        {
            std::lock_guard lock(m_mutex);
            if (m_queued.empty()) {
                --m_coreThreadsRunning;
                return;
            }
            job = std::move(m_queued.front().job);
            // Known as running until it returns, so that stopAll() reaches it out of the queue too.
            running = m_coresRunning.insert(m_coresRunning.end(), m_queued.front().stop);
            m_queued.pop_front();
            token = running->get_token();
        }
        job(std::move(token));
        std::lock_guard lock(m_mutex);
        m_coresRunning.erase(running);
    }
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
    m_stopping = true;
    for (Entry &e : m_entries)
        e.thread.request_stop();
    for (Queued &q : m_queued)
        q.stop.request_stop();
    for (std::stop_source &running : m_coresRunning)
        running.request_stop();
}

void WorkerPool::reapFinished() {
    std::list<Entry> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            // Taken before the splice, after which `it` belongs to `finished`.
            auto next = std::next(it);
            if (it->done->load(std::memory_order_acquire))
                finished.splice(finished.end(), m_entries, it);
            it = next;
        }
    }
    // Their jobs have returned: joining only collects threads that are on their way out.
}
