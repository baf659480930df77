#pragma once

#include <chrono>
#include <cstddef>

// Holds the bodies of every transfer together to a rate. Bodies take their bytes from a bucket
// that fills at the rate and holds at most `burst`; a transfer that finds it empty is paused until
// the bucket has bytes again. The caller says what time it is, so that a test can choose.
class ReceivePacer {
public:
    using Clock = std::chrono::steady_clock;

    ReceivePacer() = default; // no limit
    ReceivePacer(double bytesPerSecond, double burst, Clock::time_point now);

    bool limited() const { return m_rate > 0; }
    // Whether `bytes` may be received now; when they may, they are taken from the bucket, which
    // may go below zero once: the next ones wait that off.
    bool take(size_t bytes, Clock::time_point now);
    // Whether a paused transfer may go on now.
    bool hasBytes(Clock::time_point now);
    // How long from the last look at the bucket until it holds a byte again.
    std::chrono::milliseconds untilAvailable() const;

private:
    void fill(Clock::time_point now);

    double m_rate = 0; // bytes per second; 0: no limit
    double m_burst = 0;
    double m_available = 0;
    Clock::time_point m_filled;
};
