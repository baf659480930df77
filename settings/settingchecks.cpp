/*
 * Decides, key by key, which values a setting may have, and turns an accepted value into the form
 * the program works with. The converters, such as integer() and proxy(), return nothing for a
 * value they refuse. problemWith() picks the converter for a key, drops its result and, on
 * refusal, answers with the text from requirement(), so checking and converting follow one rule. A
 * new key needs a place in the key lists and a branch in both of those functions, unless the
 * integer, boolean or path keys cover it.
 */
#include "settings/settingchecks.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

namespace SettingChecks {

namespace {

// One row ties a key to its bounds, both ends allowed. requirement() and problemWith() ask for the
// range before anything else, so a row here gives a key both its check and its message.
struct IntegerKey {
    const char *key;
    IntegerRange range;
};
// maxPictureMegabytes and maxSecondsPerPicture bound a single picture's size and time.
constexpr IntegerKey integerKeys[] = {
    {"maxTransfers", {1, 64}},
    {"maxPerHost", {1, 64}},
    {"connectTimeoutSeconds", {1, 600}},
    {"stallSeconds", {1, 3600}},
    {"retries", {0, 10}},
    {"maxPictureMegabytes", {1, 10240}},
    {"maxSecondsPerPicture", {1, 86400}},
    {"maxKiBPerSecond", {0, 1048576}},
    {"delayMilliseconds", {0, 600000}},
};

bool isPathKey(QStringView key) {
    return key == u"caFile" || key == u"cookieFile";
}

bool isBooleanKey(QStringView key) {
    return key == u"record" || key == u"reuseSaved" || key == u"thumbnails";
}

// Below 0x20 lie tab, CR and LF among others; 0x7f is DEL. The flag exists because header()
// accepts a tab within a value and userAgent() does not.
bool hasControlCharacters(QStringView text, bool tabAllowed) {
    return std::any_of(text.begin(), text.end(), [&](QChar c) {
        return (c.unicode() < 0x20 && !(tabAllowed && c == u'\t')) || c.unicode() == 0x7f;
    });
}

} // namespace

const QStringList &downloadKeys() {
    // The order also shows in the file: the form is written key by key in it, so several keys new
    // to a group are added in this order.
    static const QStringList keys{"maxTransfers",
                                  "maxPerHost",
                                  "connectTimeoutSeconds",
                                  "stallSeconds",
                                  "retries",
                                  "maxPictureMegabytes",
                                  "maxSecondsPerPicture",
                                  "maxKiBPerSecond",
                                  "delayMilliseconds",
                                  "referer",
                                  "userAgent",
                                  headerKey,
                                  "cookieFile",
                                  "proxy",
                                  "noProxy",
                                  "caFile",
                                  "record",
                                  "reuseSaved",
                                  "thumbnails"};
    return keys;
}

const QStringList &hostKeys() {
    // Each of these is a download key too, and the rule depends on the key alone, so a value is
    // judged alike in both kinds of group.
    static const QStringList keys{"referer",    "userAgent",         headerKey,
                                  "maxPerHost", "delayMilliseconds", "cookieFile"};
    return keys;
}

std::optional<IntegerRange> integerRange(QStringView key) {
    for (const IntegerKey &k : integerKeys)
        if (key == QLatin1String(k.key))
            return k.range;
    return std::nullopt;
}

// A key unknown here gets an empty text. problemWith() does not pass that on, as it refuses values
// only for keys that have a text.
QString requirement(QStringView key) {
    if (const std::optional<IntegerRange> range = integerRange(key))
        return QStringLiteral("应为 %1 到 %2 之间的整数")
            .arg(QString::number(range->lowest), QString::number(range->highest));
    if (isBooleanKey(key))
        return QStringLiteral("应为 true 或 false");
    if (isPathKey(key))
        return QStringLiteral("应为以 / 或 ~/ 开头的完整路径");
    if (key == u"referer")
        return QStringLiteral("应为 origin、none 或 http(s) 地址");
    if (key == u"userAgent")
        return QStringLiteral("应为一行文字");
    if (key == headerKey)
        return QStringLiteral("应为“名称: 值”");
    if (key == u"proxy")
        return QStringLiteral("应为 http://、https://、socks5:// 或 socks5h:// 开头的代理地址");
    if (key == u"noProxy")
        return QStringLiteral("应为以逗号分隔的主机名、IP 地址或 *");
    return QString();
}

std::optional<QString> problemWith(QStringView key, const QString &value) {
    if (value.trimmed().isEmpty())
        return std::nullopt;
    // Stays true for a key that no branch knows, so unknown keys are not reported here. The home
    // folder given to path() has no effect on the outcome, since only acceptance counts.
    bool ok = true;
    if (const std::optional<IntegerRange> range = integerRange(key))
        ok = integer(value, *range).has_value();
    else if (isBooleanKey(key))
        ok = boolean(value).has_value();
    else if (isPathKey(key))
        ok = path(value, QDir::homePath()).has_value();
    else if (key == u"referer")
        ok = referer(value).has_value();
    else if (key == u"userAgent")
        ok = userAgent(value).has_value();
    else if (key == headerKey)
        ok = header(value).has_value();
    else if (key == u"proxy")
        ok = proxy(value).has_value();
    else if (key == u"noProxy")
        ok = noProxy(value).has_value();
    return ok ? std::nullopt : std::optional(requirement(key));
}

std::optional<int> integer(const QString &value, IntegerRange range) {
    bool ok = false;
    const int v = value.trimmed().toInt(&ok);
    // A number out of range is refused, not moved to the nearest end: for 1 to 64, " 8 " gives 8
    // and 65 gives nothing. toInt() clears ok for "1.5" and for numbers too large for int.
    if (ok && v >= range.lowest && v <= range.highest)
        return v;
    return std::nullopt;
}

std::optional<bool> boolean(const QString &value) {
    const QString v = value.trimmed().toLower();
    if (v == u"true" || v == u"yes" || v == u"1")
        return true;
    if (v == u"false" || v == u"no" || v == u"0")
        return false;
    return std::nullopt;
}

std::optional<QString> path(const QString &value, const QString &home) {
    const QString text = value.trimmed();
    // mid(1) keeps the slash: with the home /home/u, "~/c.pem" becomes "/home/u/c.pem". "~name/…"
    // is not expanded and, not being absolute, is refused. Whether the file exists is not looked
    // at.
    if (text.startsWith(QLatin1String("~/")))
        return home + text.mid(1);
    // Never relative to whichever folder the program happens to start in.
    if (QDir::isAbsolutePath(text))
        return text;
    return std::nullopt;
}

std::optional<Referer> referer(const QString &value) {
    const QString text = value.trimmed();
    // The two words are tried before the URL, which would be refused for want of a scheme.
    if (text.compare(QLatin1String("origin"), Qt::CaseInsensitive) == 0)
        return Referer{Referer::Kind::Origin, {}};
    if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return Referer{Referer::Kind::None, {}};
    // As a browser's address bar takes it: a space becomes %20.
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    // isValid() is not enough, because a relative reference is a valid URL: "example.com/a" parses
    // as a path without scheme or host.
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        return std::nullopt;
    return Referer{Referer::Kind::Fixed, url.toEncoded()};
}

std::optional<QByteArray> userAgent(const QString &value) {
    const QString text = value.trimmed();
    if (hasControlCharacters(text, false))
        return std::nullopt;
    return text.toUtf8();
}

std::optional<QByteArray> header(const QString &value) {
    // The first group takes the characters of an HTTP token, so a name with a space in it fails.
    // "Accept:text/html" and "Accept :  text/html" both come out as "Accept: text/html".
    static const QRegularExpression form(QStringLiteral("^([!#$%&'*+.^_`|~0-9A-Za-z-]+)[ \t]*:[ \t]*(.*)$"));
    const QRegularExpressionMatch match = form.match(value.trimmed());
    if (!match.hasMatch() || hasControlCharacters(match.capturedView(2), true))
        return std::nullopt;
    // "Name:" with nothing after it: libcurl then leaves out a header it would send itself.
    const QString text = match.captured(2).isEmpty()
                             ? match.captured(1) + u':'
                             : match.captured(1) + QStringLiteral(": ") + match.captured(2);
    return text.toUtf8();
}

std::optional<QByteArray> proxy(const QString &value) {
    const QString text = value.trimmed();
    // The URL serves only for the check; what is returned is the trimmed text as typed. A lone "/"
    // after the host passes, while a longer path, a query or a fragment does not.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool known = scheme == u"http" || scheme == u"https" || scheme == u"socks5" || scheme == u"socks5h";
    if (!url.isValid() || !known || url.host().isEmpty() || (!url.path().isEmpty() && url.path() != u"/") ||
        url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return text.toUtf8();
}

std::optional<QByteArray> noProxy(const QString &value) {
    static const QRegularExpression entry(QStringLiteral("^(\\*|\\.?[A-Za-z0-9_.:\\[\\]-]+(/[0-9]{1,3})?)$"));
    // Runs of commas and spaces count as one separator: "a, b  c" comes out as "a,b,c". One bad
    // entry refuses the whole list, and a value of separators alone gives an empty result, not a
    // refusal.
    const QStringList entries =
        value.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (const QString &e : entries)
        if (!entry.match(e).hasMatch())
            return std::nullopt;
    return entries.join(u',').toUtf8();
}

// Splits off the port, checks it, then checks the host in the form normalHostName() gives it, and
// puts both together again. formProblems() finds duplicate rules by comparing these results, so
// one host should have one spelling here.
std::optional<QString> hostPattern(const QString &value) {
    static const QRegularExpression name(
        QStringLiteral("^(\\*\\.)?[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?(\\.[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?)*$"));
    static const QRegularExpression ipv6(QStringLiteral("^[0-9a-f:.]+$"));
    static const QRegularExpression portNumber(QStringLiteral("^[1-9][0-9]{0,4}$"));
    const QString text = value.trimmed();
    if (text.isEmpty() || text.contains(u'/') || text.contains(u' '))
        return std::nullopt;
    // One rule for names and addresses: NAME or NAME:PORT, an IPv6 address in brackets when a
    // port follows it.
    QString host = text, port;
    const bool bracketed = text.startsWith(u'[');
    // After the closing bracket there may be nothing or ":PORT"; a bare ":" is refused. Without
    // brackets, exactly one colon means NAME:PORT, and two or more leave the text whole, to be
    // tried as an IPv6 address.
    if (bracketed) {
        const qsizetype close = text.indexOf(u']');
        const QString rest = text.mid(close + 1);
        if (close < 0 || (!rest.isEmpty() && !rest.startsWith(u':')))
            return std::nullopt;
        host = text.mid(1, close - 1);
        port = rest.mid(1);
        if (!rest.isEmpty() && port.isEmpty())
            return std::nullopt;
    } else if (text.count(u':') == 1) {
        host = text.section(u':', 0, 0);
        port = text.section(u':', 1);
        if (port.isEmpty())
            return std::nullopt;
    }
    // The pattern rules out 0 and leading zeros, so a port has one spelling, and its five digits
    // at most keep toInt() from overflowing. "70000" passes the pattern and fails the comparison.
    if (!port.isEmpty() && (!portNumber.match(port).hasMatch() || port.toInt() > 65535))
        return std::nullopt;
    const QString pattern = normalHostName(host);
    const bool address =
        !pattern.startsWith(u'*') && pattern.contains(u':') && ipv6.match(pattern).hasMatch();
    // Brackets may stand only around an IPv6 address, and that address may do without them only
    // when no port follows. An IPv4 address has no colon, so it is not an `address` here and is
    // matched as a name.
    if (bracketed != address && !(address && port.isEmpty()))
        return std::nullopt;
    if (!address && !name.match(pattern).hasMatch())
        return std::nullopt;
    // A bracketed address without a port loses its brackets, so both ways of writing it give the
    // same pattern.
    if (port.isEmpty())
        return pattern;
    return (address ? u'[' + pattern + u']' : pattern) + u':' + port;
}

QString describe(const Referer &referer) {
    switch (referer.kind) {
    case Referer::Kind::Origin:
        return QStringLiteral("origin");
    case Referer::Kind::None:
        return QStringLiteral("none");
    case Referer::Kind::Fixed:
        break;
    }
    return QString::fromUtf8(referer.address);
}

} // namespace SettingChecks
