/*
 * Keeps a running count and an earliest next start per host: started() and ended() move them and
 * must be paired, while mayStart() and untilFree() only read them.
 */
#include "platform/hostgate.h"

#include <algorithm>

bool HostGate::mayStart(const QString &host, Clock::time_point now) const {
    // at() throws for a host that setPolicy() has not met.
    const Host &h = m_hosts.at(host);
    return h.running < h.policy.maxPerHost && now >= h.nextStart;
}

void HostGate::started(const QString &host, Clock::time_point now) {
    Host &h = m_hosts[host];
    ++h.running;
    h.nextStart = now + h.policy.delay;
}

void HostGate::ended(const QString &host) {
    --m_hosts[host].running;
}

std::chrono::milliseconds HostGate::untilFree(const QString &host, Clock::time_point now,
                                              std::chrono::milliseconds longest) const {
    const Host &h = m_hosts.at(host);
    if (h.running >= h.policy.maxPerHost)
        return longest;
    // Rounded up, so 0.4 ms left gives 1 ms, not a wait that ends too early; a start time already
    // past gives 0.
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(h.nextStart - now),
                      std::chrono::milliseconds(0), longest);
}

void HostGate::endAll() {
    // An ended() for a request started before this would take the count below zero.
    for (auto &[name, host] : m_hosts)
        host.running = 0;
}
