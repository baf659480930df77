#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "platform/mailbox.h"
#include "platform/workerpool.h"

// One background job as its starter sees it: the job runs on a thread of the pool with a stop
// token and reports values back; the reports run on the thread that created the worker, in
// order. Nothing here ever waits for the job.
//
// requestStop() asks the job to wind down: it may still report how it ended. cancel(), and
// destroying the worker, also drop every report not yet run; the job finishes in the pool.
class Worker {
public:
    // What the job gets.
    class Context {
    public:
        std::stop_token stopToken() const { return m_token; }
        bool stopRequested() const { return m_token.stop_requested(); }
        // `report` runs on the worker's creating thread, unless the worker is cancelled first.
        void report(Mailbox::Report report) const { m_sender.post(std::move(report)); }
        // Several, in order, handed over at once.
        void report(std::vector<Mailbox::Report> reports) const { m_sender.post(std::move(reports)); }

    private:
        friend class Worker;
        Context(std::stop_token token, Mailbox::Sender sender)
            : m_token(std::move(token)), m_sender(std::move(sender)) {}
        std::stop_token m_token;
        Mailbox::Sender m_sender;
    };
    using Job = std::function<void(Context &)>;

    explicit Worker(WorkerPool &pool);
    ~Worker(); // cancels
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Starts `job` once, in the pool's `lane`. `finished` runs after the job's last report, unless
    // cancelled. A Cores job cancelled or stopped while it waits for a thread never runs.
    void start(Job job, std::function<void()> finished = {},
               WorkerPool::Lane lane = WorkerPool::Lane::Dedicated);
    void requestStop();
    void cancel();
    // From start() until `finished` has run or the worker was cancelled.
    bool isRunning() const { return m_running; }

private:
    WorkerPool &m_pool;
    std::unique_ptr<Mailbox> m_mailbox;
    std::stop_source m_stop{std::nostopstate};
    bool m_started = false;
    bool m_running = false;
};
