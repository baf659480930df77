#include "platform/requestrules.h"

#include <arpa/inet.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <QRegularExpression>
#include <QUrl>

namespace {

// An IPv4 or IPv6 address as bytes, or nothing when `text` is not one.
std::optional<std::vector<quint8>> ipAddress(QStringView text) {
    QByteArray latin = text.toLatin1();
    if (latin.startsWith('[') && latin.endsWith(']'))
        latin = latin.mid(1, latin.size() - 2);
    std::array<quint8, 16> bytes{};
    if (::inet_pton(AF_INET, latin.constData(), bytes.data()) == 1)
        return std::vector<quint8>(bytes.begin(), bytes.begin() + 4);
    if (::inet_pton(AF_INET6, latin.constData(), bytes.data()) == 1)
        return std::vector<quint8>(bytes.begin(), bytes.end());
    return std::nullopt;
}

bool inRange(const std::vector<quint8> &address, const std::vector<quint8> &network, int bits) {
    if (address.size() != network.size() || bits < 0 || bits > int(address.size()) * 8)
        return false;
    for (int i = 0; i < bits; ++i) {
        const int mask = 0x80 >> (i % 8);
        if ((address[size_t(i / 8)] & mask) != (network[size_t(i / 8)] & mask))
            return false;
    }
    return true;
}

bool namedIn(const QString &host, QStringView entry) {
    if (entry == u"*")
        return true;
    while (entry.startsWith(u'.'))
        entry = entry.mid(1);
    if (entry.isEmpty())
        return false;
    if (const qsizetype slash = entry.indexOf(u'/'); slash >= 0) {
        const std::optional<std::vector<quint8>> address = ipAddress(host);
        const std::optional<std::vector<quint8>> network = ipAddress(entry.left(slash));
        bool ok = false;
        const int bits = entry.mid(slash + 1).toInt(&ok);
        return ok && address && network && inRange(*address, *network, bits);
    }
    if (const std::optional<std::vector<quint8>> address = ipAddress(entry))
        return ipAddress(host) == address;
    const QString name = normalHostName(entry);
    return host == name || (host.endsWith(name) && host.at(host.size() - name.size() - 1) == u'.');
}

} // namespace

QString normalHostName(QStringView name) {
    QString text = name.trimmed().toString();
    const bool wildcard = text.startsWith(QLatin1String("*."));
    if (wildcard)
        text.remove(0, 2);
    while (text.endsWith(u'.'))
        text.chop(1);
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    // QUrl::toAce refuses an IP address or a name it cannot convert; those stay as they are.
    const QByteArray ace = text.contains(u':') ? QByteArray() : QUrl::toAce(text);
    const QString host = (ace.isEmpty() ? text : QString::fromLatin1(ace)).toLower();
    return wildcard ? QStringLiteral("*.") + host : host;
}

QString hostOfUrl(const QByteArray &url) {
    const QUrl parsed = QUrl::fromEncoded(url);
    return parsed.isValid() ? normalHostName(parsed.host(QUrl::FullyEncoded)) : QString();
}

int portOfUrl(const QByteArray &url) {
    const QUrl parsed = QUrl::fromEncoded(url);
    const QString scheme = parsed.scheme().toLower();
    return parsed.port(scheme == u"https" ? 443 : scheme == u"http" ? 80 : 0);
}

std::pair<QString, int> splitHostPattern(const QString &pattern) {
    if (pattern.startsWith(u'[')) {
        const qsizetype close = pattern.indexOf(u']');
        const int port = close > 0 && pattern.mid(close + 1, 1) == u":" ? pattern.mid(close + 2).toInt() : 0;
        return {pattern.mid(1, close - 1), port};
    }
    if (pattern.count(u':') == 1)
        return {pattern.section(u':', 0, 0), pattern.section(u':', 1).toInt()};
    return {pattern, 0};
}

const HostRule *ruleForHost(const std::vector<HostRule> &rules, const QString &host, int port) {
    const HostRule *best = nullptr;
    qsizetype bestScore = -1;
    for (const HostRule &rule : rules) {
        const auto [name, rulePort] = splitHostPattern(rule.pattern);
        if (rulePort != 0 && rulePort != port)
            continue;
        qsizetype score = -1;
        if (name.startsWith(QLatin1String("*."))) {
            const QStringView under = QStringView(name).mid(1); // ".example.com"
            if (host.size() > under.size() && host.endsWith(under))
                score = 2 * name.size();
        } else if (name == host) {
            score = LLONG_MAX - 1;
        }
        if (score >= 0 && rulePort != 0)
            ++score;
        if (score > bestScore) {
            best = &rule;
            bestScore = score;
        }
    }
    return best;
}

HostPolicy policyForHost(const HostPolicy &common, const std::vector<HostRule> &rules, const QString &host,
                         int port) {
    HostPolicy policy = common;
    const HostRule *rule = ruleForHost(rules, host, port);
    if (!rule)
        return policy;
    if (rule->referer)
        policy.referer = *rule->referer;
    if (rule->userAgent)
        policy.userAgent = *rule->userAgent;
    if (rule->maxPerHost)
        policy.maxPerHost = *rule->maxPerHost;
    if (rule->delay)
        policy.delay = *rule->delay;
    if (rule->cookieFile)
        policy.cookieFile = *rule->cookieFile;
    auto nameOf = [](const QByteArray &header) {
        return header.left(std::max<qsizetype>(header.indexOf(':'), 0)).trimmed().toLower();
    };
    QList<QByteArray> headers;
    for (const QByteArray &header : policy.headers) {
        const QByteArray name = nameOf(header);
        if (std::none_of(rule->headers.begin(), rule->headers.end(),
                         [&](const QByteArray &own) { return nameOf(own) == name; }))
            headers << header;
    }
    policy.headers = headers + rule->headers;
    return policy;
}

QByteArray refererFor(const Referer &referer, const QByteArray &url) {
    switch (referer.kind) {
    case Referer::Kind::None:
        return QByteArray();
    case Referer::Kind::Fixed:
        return referer.address;
    case Referer::Kind::Origin:
        break;
    }
    QUrl origin = QUrl::fromEncoded(url);
    if (!origin.isValid() || origin.host().isEmpty())
        return QByteArray();
    const int defaultPort = origin.scheme() == u"https" ? 443 : 80;
    if (origin.port() == defaultPort)
        origin.setPort(-1);
    return origin.toEncoded(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                            QUrl::RemoveFragment) +
           '/';
}

QByteArray processEnvironment(const char *name) {
    const char *value = std::getenv(name);
    return value ? QByteArray(value) : QByteArray();
}

QByteArray proxyFor(const QByteArray &url, const ProxySettings &settings, const Environment &environment) {
    const QUrl parsed = QUrl::fromEncoded(url);
    const QByteArray scheme = parsed.scheme().toLower().toLatin1();
    QByteArray proxy = settings.proxy;
    if (proxy.isEmpty()) {
        // libcurl reads http_proxy in lower case only: a CGI program's HTTP_PROXY is the request's.
        const QByteArray own = scheme + "_proxy";
        proxy = environment(own.constData());
        if (proxy.isEmpty() && scheme != "http")
            proxy = environment(own.toUpper().constData());
        if (proxy.isEmpty())
            proxy = environment("all_proxy");
        if (proxy.isEmpty())
            proxy = environment("ALL_PROXY");
    }
    if (proxy.isEmpty())
        return QByteArray();
    QByteArray noProxy = settings.noProxy;
    if (noProxy.isEmpty())
        noProxy = environment("no_proxy");
    if (noProxy.isEmpty())
        noProxy = environment("NO_PROXY");
    if (bypassesProxy(normalHostName(parsed.host(QUrl::FullyEncoded)), QString::fromUtf8(noProxy)))
        return QByteArray();
    return proxy;
}

bool bypassesProxy(const QString &host, QStringView noProxy) {
    for (QStringView entry : noProxy.tokenize(u',')) {
        for (QStringView word : entry.tokenize(u' ', Qt::SkipEmptyParts))
            if (namedIn(host, word.trimmed()))
                return true;
    }
    return false;
}

QString withoutPasswords(const QString &text) {
    // user:password@ after a scheme, or at the start of a value (after the start of the text, a
    // blank, "=" or an opening bracket). The password runs to the last "@" of the address.
    static const QRegularExpression withScheme(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.\\-]*://[^\\s/?#@:]*):[^\\s/?#]*@"));
    static const QRegularExpression bare(QStringLiteral("(^|[\\s=（(])([^\\s/?#@:=（(]+):[^\\s/?#]*@"));
    QString shown = text;
    shown.replace(withScheme, QStringLiteral("\\1:***@"));
    shown.replace(bare, QStringLiteral("\\1\\2:***@"));
    return shown;
}
