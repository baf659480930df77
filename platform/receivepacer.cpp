#include "platform/receivepacer.h"

#include <algorithm>
#include <cmath>

ReceivePacer::ReceivePacer(double bytesPerSecond, double burst, Clock::time_point now)
    : m_rate(bytesPerSecond), m_burst(burst), m_filled(now) {}

void ReceivePacer::fill(Clock::time_point now) {
    m_available =
        std::min(m_burst, m_available + m_rate * std::chrono::duration<double>(now - m_filled).count());
    m_filled = now;
}

bool ReceivePacer::take(size_t bytes, Clock::time_point now) {
    if (m_rate <= 0)
        return true;
    fill(now);
    if (m_available <= 0)
        return false;
    m_available -= double(bytes);
    return true;
}

bool ReceivePacer::hasBytes(Clock::time_point now) {
    if (m_rate <= 0)
        return true;
    fill(now);
    return m_available > 0;
}

std::chrono::milliseconds ReceivePacer::untilAvailable() const {
    if (m_rate <= 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil((1 - m_available) * 1000 / m_rate)));
}
