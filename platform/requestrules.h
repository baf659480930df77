#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>

// What a request says about the page it comes from.
struct Referer {
    enum class Kind { Origin, None, Fixed };
    Kind kind = Kind::Origin; // the picture's own scheme://host/
    QByteArray address;       // Fixed: sent as it is

    friend bool operator==(const Referer &, const Referer &) = default;
};

// What a rule changes for the requests to its hosts; what it leaves unset is as for every host.
struct HostRule {
    // "example.com" for that host alone, "*.example.com" for every host under it, or an address;
    // in the form normalHostName() gives. With ":PORT" after it (an IPv6 address then in
    // brackets, "[::1]:8080"), for that port alone.
    QString pattern;
    std::optional<Referer> referer;
    std::optional<QByteArray> userAgent;
    // "Name: value" lines, sent besides the common ones; one of the same name replaces a common one.
    QList<QByteArray> headers;
    std::optional<int> maxPerHost; // pictures fetched from the host at once
    std::optional<std::chrono::milliseconds> delay;
    std::optional<QString> cookieFile;

    friend bool operator==(const HostRule &, const HostRule &) = default;
};

// What the requests to one host carry and how they are spaced, its rule applied.
struct HostPolicy {
    Referer referer;
    QByteArray userAgent;
    QList<QByteArray> headers;
    int maxPerHost = 8;
    std::chrono::milliseconds delay{0}; // between the starts of two requests to the host
    QString cookieFile;                 // empty: no cookies
};

// A host name as rules, limits and no-proxy lists compare it: lower case, internationalised names
// in their ASCII (punycode) form, without a trailing dot. "*." in front is kept.
QString normalHostName(QStringView name);
// The host of an encoded URL in that form; empty when it has none.
QString hostOfUrl(const QByteArray &url);

// The port an encoded URL reaches: its own, or its scheme's (80 for http, 443 for https); 0 when
// it has neither.
int portOfUrl(const QByteArray &url);
// A rule's pattern apart: the host (or "*." and a domain) and the port it names, 0 when none.
std::pair<QString, int> splitHostPattern(const QString &pattern);

// The rule for `host` on `port`: the one naming it exactly, or else the longest pattern covering
// it; of two alike, the one naming the port. A rule naming a port applies on that port alone (not
// when `port` is 0). Null when none applies.
const HostRule *ruleForHost(const std::vector<HostRule> &rules, const QString &host, int port = 0);
// `common` with the rule for `host` on `port` applied.
HostPolicy policyForHost(const HostPolicy &common, const std::vector<HostRule> &rules, const QString &host,
                         int port = 0);

// The Referer header's value for a request of `url` (encoded); empty: none is sent.
QByteArray refererFor(const Referer &referer, const QByteArray &url);

struct ProxySettings {
    QByteArray proxy;   // empty: the environment's, as libcurl reads it
    QByteArray noProxy; // empty: the environment's no_proxy
};
// The value of an environment variable, empty when unset.
using Environment = std::function<QByteArray(const char *name)>;
QByteArray processEnvironment(const char *name);

// The proxy a request of `url` goes through, empty for none: `proxy`, or else the one the
// environment names for the URL's scheme the way libcurl reads it (http_proxy; https_proxy or
// HTTPS_PROXY; then all_proxy or ALL_PROXY). None when the host is in `noProxy` (or else in
// no_proxy or NO_PROXY).
QByteArray proxyFor(const QByteArray &url, const ProxySettings &settings, const Environment &environment);
// Whether `host` is in a no-proxy list: "*" for every host, host names (each covering the hosts
// under it; a leading dot changes nothing), IP addresses and CIDR ranges such as 10.0.0.0/8,
// separated by commas or spaces.
bool bypassesProxy(const QString &host, QStringView noProxy);

// `text` with the password of every address in it written as "***": "http://alice:***@proxy.lan",
// also for an address without its scheme ("alice:***@proxy.lan"). Every message that echoes a
// setting or an address goes through this.
QString withoutPasswords(const QString &text);
