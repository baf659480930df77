#pragma once

#include <chrono>
#include <unordered_map>

#include <QString>

#include "platform/requestrules.h"

// Which requests may start now: at most a host's maxPerHost at once, and each start its delay
// after the previous one to that host started. The caller says what time it is.
class HostGate {
public:
    using Clock = std::chrono::steady_clock;

    // Whether the gate has met `host` yet; its policy must be set before its first request.
    bool knows(const QString &host) const { return m_hosts.contains(host); }
    void setPolicy(const QString &host, const HostPolicy &policy) { m_hosts[host].policy = policy; }
    const HostPolicy &policy(const QString &host) const { return m_hosts.at(host).policy; }

    bool mayStart(const QString &host, Clock::time_point now) const;
    // A request to `host` starts now (whether or not mayStart() said so).
    void started(const QString &host, Clock::time_point now);
    // A request to `host` has ended.
    void ended(const QString &host);
    // How long until a request to `host` may start, as far as its spacing goes; `longest` when
    // it is at its limit of requests at once (only an ending frees it).
    std::chrono::milliseconds untilFree(const QString &host, Clock::time_point now,
                                        std::chrono::milliseconds longest) const;
    // Every request has ended, at once; the spacing stays.
    void endAll();

private:
    struct Host {
        HostPolicy policy;
        int running = 0;
        Clock::time_point nextStart;
    };
    std::unordered_map<QString, Host> m_hosts;
};
