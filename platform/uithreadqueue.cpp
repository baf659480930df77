#include "platform/uithreadqueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include <QElapsedTimer>
#include <QSocketNotifier>

namespace {
constexpr qint64 kSliceMs = 10; // with the painting that follows, well inside the 100 ms a user notices
}

UiThreadQueue::UiThreadQueue(QObject *parent) : QObject(parent) {
    m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_eventFd < 0)
        throw std::runtime_error("cannot create an eventfd for the user-interface queue");
    m_notifier = new QSocketNotifier(m_eventFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UiThreadQueue::drain);
}

UiThreadQueue::~UiThreadQueue() {
    delete m_notifier;
    ::close(m_eventFd);
}

void UiThreadQueue::post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(work));
        wake = !m_signalled;
        m_signalled = true;
    }
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(m_eventFd, &one, sizeof one);
    }
}

void UiThreadQueue::drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(m_eventFd, &count, sizeof count);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_pending);
        m_signalled = false;
    }
    // A function may destroy whoever owns this queue; nothing here touches members after that
    // unless there is more to run.
    // A flood (a download's slow gallery holding back the story of the galleries after it) runs
    // in slices, so input, timers and painting get their turn in between.
    QElapsedTimer slice;
    slice.start();
    while (!batch.empty()) {
        if (slice.elapsed() >= kSliceMs) {
            bool wake = false;
            {
                std::lock_guard lock(m_mutex);
                // The rest goes back ahead of whatever was posted meanwhile.
                batch.insert(batch.end(), std::make_move_iterator(m_pending.begin()),
                             std::make_move_iterator(m_pending.end()));
                m_pending.swap(batch);
                wake = !m_signalled;
                m_signalled = true;
            }
            if (wake) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write(m_eventFd, &one, sizeof one);
            }
            return;
        }
        auto work = std::move(batch.front());
        batch.pop_front();
        work();
    }
}
