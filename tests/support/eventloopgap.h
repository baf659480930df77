#pragma once

#include <time.h>

#include <algorithm>

#include <QElapsedTimer>
#include <QTimer>

// The pulse of the thread's event loop: a 5 ms timer, and the most processor time the thread
// spent between two of its ticks. That is the longest the window's own work kept it from
// answering the user: a batch of reports, a repaint, a handler. What the clock shows on top of
// it is the machine's doing (other programs, and this one's other threads, had the processors)
// and is kept for the log only. That handlers never wait for a worker is shown by the workers'
// own tests, where a job is held until the test lets it go.
class EventLoopGap {
public:
    EventLoopGap() {
        m_pulse.setInterval(5);
        QObject::connect(&m_pulse, &QTimer::timeout, [this] { tick(); });
        reset();
        m_pulse.start();
    }

    qint64 longestMs() const { return m_longestNs / 1000000; }
    qint64 longestWallMs() const { return m_longestWallNs / 1000000; }
    void reset() {
        m_longestNs = m_longestWallNs = 0;
        m_since.start();
        m_worked = workedNs();
    }

    // ThreadSanitizer slows every memory access several times over; that build is there to check
    // the threads, and the tight bound is held by the other builds.
#if defined(__SANITIZE_THREAD__)
    static constexpr qint64 kLimitMs = 1000;
#else
    static constexpr qint64 kLimitMs = 100;
#endif

private:
    void tick() {
        m_longestWallNs = std::max(m_longestWallNs, m_since.nsecsElapsed());
        m_since.start();
        const qint64 worked = workedNs();
        m_longestNs = std::max(m_longestNs, worked - m_worked);
        m_worked = worked;
    }

    // The processor time of the calling thread, in its own code and in the kernel for it.
    static qint64 workedNs() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    QTimer m_pulse;
    QElapsedTimer m_since;
    qint64 m_worked = 0;
    qint64 m_longestNs = 0, m_longestWallNs = 0;
};
