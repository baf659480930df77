#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "platform/requestrules.h"

// The keys of the settings file and the rule each value follows. The reader and the 设置 dialog
// both check values here, so a value the dialog takes is one the reader takes.
namespace SettingChecks {

// The keys of "[download]", and those a "[host:NAME]" group may set, in the order the dialog shows.
const QStringList &downloadKeys();
const QStringList &hostKeys();
inline const QString headerKey = QStringLiteral("header"); // may be written on several lines
inline const QString hostGroupPrefix = QStringLiteral("host:");

struct IntegerRange {
    int lowest;
    int highest;
};
// The range of a whole-number key; nothing for other keys.
std::optional<IntegerRange> integerRange(QStringView key);

// What a value of `key` must be, in the words the problems use: "应为 1 到 64 之间的整数".
QString requirement(QStringView key);
// Whether `value` can stand for `key`: nothing when it can, or else requirement(key). An empty
// value always can: it keeps the default.
std::optional<QString> problemWith(QStringView key, const QString &value);

// The values as the program takes them; nothing when the value cannot be taken. Empty values are
// for the caller to treat as unset before asking.
std::optional<int> integer(const QString &value, IntegerRange range);
std::optional<bool> boolean(const QString &value);
// A full path: absolute, or "~/…" in `home`.
std::optional<QString> path(const QString &value, const QString &home);
// "origin", "none" or an http(s) address.
std::optional<Referer> referer(const QString &value);
// One line of text without control characters.
std::optional<QByteArray> userAgent(const QString &value);
// "Name: value", the name an HTTP token; normalised to one space after the colon.
std::optional<QByteArray> header(const QString &value);
// http://, https://, socks5:// or socks5h://, a host, an optional port, user and password.
std::optional<QByteArray> proxy(const QString &value);
// Host names, IP addresses, CIDR ranges or "*", separated by commas or spaces.
std::optional<QByteArray> noProxy(const QString &value);
// A host name, "*." and a domain name, or an IP address, each perhaps with ":PORT" after it (an
// IPv6 address then in brackets): the NAME of a [host:NAME] group, in the form the rules compare.
std::optional<QString> hostPattern(const QString &value);
inline const QString hostPatternRequirement = QStringLiteral("应为主机名、*.域名或 IP 地址，可带 :端口");

// How a value reads in a problem's "已改用默认值 …".
QString describe(const Referer &referer);

} // namespace SettingChecks
