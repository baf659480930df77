#include "platform/mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QtGlobal>

namespace {
// With the painting that follows, well inside the 100 ms a user notices.
constexpr qint64 kSliceMs = 10;

std::mutex g_handlerMutex;
Mailbox::ErrorHandler g_errorHandler;

void tellError(const QString &what) {
    Mailbox::ErrorHandler handler;
    {
        std::lock_guard lock(g_handlerMutex);
        handler = g_errorHandler;
    }
    if (handler)
        handler(what);
    else
        qWarning("pelix: a report failed: %s", qPrintable(what));
}
} // namespace

struct Mailbox::Sender::State {
    std::mutex mutex;
    std::deque<Report> pending;
    bool signalled = false;
    bool closed = false;
    bool receiverGone = false;
    int eventFd = -1;

    ~State() { ::close(eventFd); }

    // With the mutex held: wakes the receiving thread, unless it has been woken already.
    void wake() {
        if (signalled)
            return;
        signalled = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(eventFd, &one, sizeof one);
    }
};

void Mailbox::Sender::post(Report report) const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed)
        return;
    m_state->pending.push_back(std::move(report));
    m_state->wake();
}

void Mailbox::Sender::post(std::vector<Report> reports) const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed || reports.empty())
        return;
    m_state->pending.insert(m_state->pending.end(), std::make_move_iterator(reports.begin()),
                            std::make_move_iterator(reports.end()));
    m_state->wake();
}

Mailbox::Mailbox() {
    auto state = std::make_shared<Sender::State>();
    state->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->eventFd < 0)
        throw std::runtime_error("cannot create an eventfd for a mailbox");
    m_sender.m_state = std::move(state);
    m_notifier = new QSocketNotifier(m_sender.m_state->eventFd, QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, [this] { drain(); });
}

Mailbox::~Mailbox() {
    close();
    {
        std::lock_guard lock(m_sender.m_state->mutex);
        m_sender.m_state->receiverGone = true;
    }
    m_notifier->disconnect();
    m_notifier->setEnabled(false);
    // A report may destroy its own mailbox; the notifier is then still inside its signal.
    if (m_draining)
        m_notifier->deleteLater();
    else
        delete m_notifier;
}

void Mailbox::close() {
    std::deque<Report> dropped;
    std::lock_guard lock(m_sender.m_state->mutex);
    m_sender.m_state->closed = true;
    dropped.swap(m_sender.m_state->pending);
}

void Mailbox::setErrorHandler(ErrorHandler handler) {
    std::lock_guard lock(g_handlerMutex);
    g_errorHandler = std::move(handler);
}

void Mailbox::drain() {
    // Held here: a report may destroy this mailbox, and nothing below touches `this` after a
    // report has run unless the mailbox is still there.
    const std::shared_ptr<Sender::State> state = m_sender.m_state;
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(state->eventFd, &count, sizeof count);
    std::deque<Report> batch;
    {
        std::lock_guard lock(state->mutex);
        batch.swap(state->pending);
        state->signalled = false;
    }
    // A report that opens a nested event loop must not see the next reports run inside it, out
    // of order: the mailbox delivers nothing more until this batch is done.
    m_notifier->setEnabled(false);
    m_draining = true;
    // A flood (a download's slow gallery holding back the reports of the galleries after it) runs
    // in slices, so input, timers and painting get their turn in between.
    QElapsedTimer slice;
    slice.start();
    while (!batch.empty()) {
        if (slice.elapsed() >= kSliceMs) {
            std::lock_guard lock(state->mutex);
            if (!state->closed) {
                // The rest goes back ahead of whatever was posted meanwhile.
                batch.insert(batch.end(), std::make_move_iterator(state->pending.begin()),
                             std::make_move_iterator(state->pending.end()));
                state->pending.swap(batch);
                state->wake();
            }
            break;
        }
        Report report = std::move(batch.front());
        batch.pop_front();
        try {
            report();
        } catch (const std::exception &e) {
            tellError(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            tellError(QStringLiteral("unknown exception"));
        }
        bool closed, gone;
        {
            std::lock_guard lock(state->mutex);
            closed = state->closed;
            gone = state->receiverGone;
        }
        if (gone)
            return;
        if (closed)
            break;
    }
    m_draining = false;
    m_notifier->setEnabled(true);
}
