#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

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
    // When the longest gap ended, in ms since the reset.
    qint64 longestAtMs() const { return m_longestAtMs; }
    // How many gaps were at least `ms` long (counted from 10 ms on), of the thread's own work and
    // on the clock.
    qint64 countAtLeast(qint64 ms) const { return countOf(m_longGapsNs, ms); }
    qint64 wallCountAtLeast(qint64 ms) const { return countOf(m_longWallGapsNs, ms); }
    void reset() {
        m_longestNs = m_longestWallNs = 0;
        m_longestAtMs = -1;
        m_longGapsNs.clear();
        m_longWallGapsNs.clear();
        m_sinceReset.start();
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
        const qint64 wall = m_since.nsecsElapsed();
        m_longestWallNs = std::max(m_longestWallNs, wall);
        if (wall >= kCountedNs)
            m_longWallGapsNs.push_back(wall);
        m_since.start();
        const qint64 worked = workedNs(), gap = worked - m_worked;
        if (gap > m_longestNs) {
            m_longestNs = gap;
            m_longestAtMs = m_sinceReset.elapsed();
        }
        if (gap >= kCountedNs)
            m_longGapsNs.push_back(gap);
        m_worked = worked;
    }

    static constexpr qint64 kCountedNs = 10000000;
    static qint64 countOf(const std::vector<qint64> &gapsNs, qint64 ms) {
        return std::count_if(gapsNs.begin(), gapsNs.end(), [ms](qint64 ns) { return ns >= ms * 1000000; });
    }

    // The processor time of the calling thread, in its own code and in the kernel for it.
    static qint64 workedNs() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    QTimer m_pulse;
    QElapsedTimer m_since, m_sinceReset;
    qint64 m_worked = 0;
    qint64 m_longestNs = 0, m_longestWallNs = 0, m_longestAtMs = -1;
    std::vector<qint64> m_longGapsNs, m_longWallGapsNs;
};
