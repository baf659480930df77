#pragma once

#include <algorithm>

#include <QElapsedTimer>
#include <QTimer>

// The pulse of the thread's event loop: a 5 ms timer whose longest gap between ticks is the
// longest time the window could not have answered the user.
class EventLoopGap {
public:
    EventLoopGap() {
        m_pulse.setInterval(5);
        QObject::connect(&m_pulse, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_since.restart()); });
        m_since.start();
        m_pulse.start();
    }
    qint64 longestMs() const { return m_longest; }
    void reset() {
        m_longest = 0;
        m_since.restart();
    }

    // ThreadSanitizer slows every memory access several times over; that build is there to check
    // the threads, and the tight bound is held by the other builds.
#if defined(__SANITIZE_THREAD__)
    static constexpr qint64 kLimitMs = 1000;
#else
    static constexpr qint64 kLimitMs = 100;
#endif

private:
    QTimer m_pulse;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};
