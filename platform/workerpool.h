#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

// Owns every worker thread of the program. Starting one never waits; neither does asking one to
// stop. The pool is the one place that ever waits for a thread: when it is destroyed, at the end
// of the program, it asks the threads still running to stop and waits for them. Threads that
// have finished are reaped as new ones start.
class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs `job` on a thread of its own; answers the source of the token the job is given.
    std::stop_source start(std::function<void(std::stop_token)> job);
    // Threads whose job has not returned yet.
    size_t running() const;
    void stopAll();

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapFinished();

    mutable std::mutex m_mutex;
    std::list<Entry> m_entries;
};
