#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

// Owns every worker thread of the program. Starting a job never waits; neither does asking one
// to stop. The pool is the one place that ever waits for a thread: when it is destroyed, at the
// end of the program, it asks every job to stop and waits for the threads.
//
// A job runs in one of two lanes. Dedicated: on a thread of its own, at once, for jobs that
// spend their time waiting (a catalogue read, a download, a search). Cores: for jobs that keep a
// processor busy (decoding pictures), on at most one thread per core; the others wait in order
// for a thread, and a job whose stop was requested while it waited is handed its stop token at
// once.
class WorkerPool {
public:
    enum class Lane { Dedicated, Cores };
    using Job = std::function<void(std::stop_token)>;

    // `coreThreads`: the Cores lane's bound; 0 for the machine's number of cores.
    explicit WorkerPool(unsigned coreThreads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs `job` in `lane`; answers the source of the token the job is given.
    std::stop_source start(Job job, Lane lane = Lane::Dedicated);
    // Threads whose job (or, in the Cores lane, whose queue) has not run out yet.
    size_t running() const;
    unsigned coreThreads() const { return m_coreThreads; }
    // Asks every job to stop: running in either lane, or waiting for a thread; and every job
    // started from now on.
    void stopAll();

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    struct Queued {
        Job job;
        std::stop_source stop;
    };
    void reapFinished();
    void serveCoresLane(); // a Cores thread: runs queued jobs until none is left

    const unsigned m_coreThreads;
    mutable std::mutex m_mutex;
    std::list<Entry> m_entries;
    std::deque<Queued> m_queued;                // Cores jobs waiting for a thread
    std::list<std::stop_source> m_coresRunning; // and those running
    unsigned m_coreThreadsRunning = 0;
    bool m_stopping = false;
};
