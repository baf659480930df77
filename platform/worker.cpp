#include "platform/worker.h"

#include <QString>

#include "platform/cancelled.h"
#include "platform/workerpool.h"

Worker::Worker(WorkerPool &pool) : m_pool(pool), m_mailbox(std::make_unique<Mailbox>()) {}

Worker::~Worker() {
    cancel();
}

void Worker::start(Job job, std::function<void()> finished, WorkerPool::Lane lane) {
    if (m_started)
        return;
    m_started = m_running = true;
    Mailbox::Sender sender = m_mailbox->sender();
    auto end = [this, finished = std::move(finished)] {
        m_running = false;
        if (finished)
            finished();
    };
    const bool waits = lane == WorkerPool::Lane::Cores;
    m_stop = m_pool.start(
        [job = std::move(job), sender, end = std::move(end), waits](std::stop_token token) {
            // A job that waited its turn and was stopped meanwhile has nothing left to do.
            if (waits && token.stop_requested()) {
                sender.post(end);
                return;
            }
            Context context(std::move(token), sender);
            try {
                job(context);
            } catch (const Cancelled &) {
            } catch (const std::exception &e) {
                // A job is meant to report its own failures; one that escapes still reaches the error
                // handler.
                const QString what = QString::fromLocal8Bit(e.what());
                sender.post([what] { throw std::runtime_error(what.toStdString()); });
            }
            sender.post(end);
        },
        lane);
}

void Worker::requestStop() {
    if (m_stop.stop_possible())
        m_stop.request_stop();
}

void Worker::cancel() {
    requestStop();
    m_mailbox->close();
    m_running = false;
}
