/*
 * Turns the settings file into DownloadSettings plus a list of problems in words, so that a wrong
 * value costs only itself and loading still yields usable settings. The text is parsed into an
 * IniDocument, the [download] group is read over the built-in defaults, and then each host group
 * becomes a HostRule. GroupReader does the checking for both kinds of group and appends to one
 * shared problem list. The common group has to be read first, because messages about host groups
 * quote its values as the fallback. The file's path is put in front of every problem at the very
 * end.
 */
#include "settings/downloadsettingsstore.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include "platform/regularfile.h"
#include "settings/inidocument.h"
#include "settings/settingchecks.h"

namespace {

using namespace SettingChecks;

// One group's values read through the checks, each wrong value and unknown key named in
// `problems` after `prefix`.
struct GroupReader {
    // The map and the problem list are held by reference, so both must outlive the reader. The
    // const methods still append to the caller's list through it.
    const QVariantMap &values;
    QString prefix;
    QStringList &problems;

    QString text(const QString &key) const { return values.value(key).toString(); }

    // The value of `key` as `parse` takes it; nothing when unset, or wrong: then `fallback` (how
    // the value used instead reads) is named with it.
    template <typename Parse>
    auto read(const QString &key, Parse parse, const QString &fallback) const -> decltype(parse(QString())) {
        const QString value = text(key);
        // A key that is absent and one left blank are treated alike: nothing is returned and no
        // problem is named.
        if (value.trimmed().isEmpty())
            return std::nullopt;
        // `fallback` is only wording for the message. A wrong value returns nothing, just as an
        // unset one does, and the caller supplies the real default.
        auto parsed = parse(value);
        if (!parsed)
            problems << QStringLiteral("%1%2=%3 无效（%4），已改用默认值%5")
                            .arg(prefix, key, withoutPasswords(value), requirement(key), fallback);
        return parsed;
    }

    std::optional<int> integer(const QString &key, int fallback) const {
        // Dereferenced without a check, so `key` must be one that integerRange() knows. A new
        // integer setting needs its range there first.
        const IntegerRange range = *integerRange(key);
        return read(
            key, [&](const QString &v) { return SettingChecks::integer(v, range); },
            u' ' + QString::number(fallback));
    }

    QList<QByteArray> headers() const {
        // Takes either a list of lines or a single string. An absent key becomes one empty string,
        // which the loop skips, so the result is an empty list.
        const QVariant value = values.value(headerKey);
        const QStringList lines =
            value.typeId() == QMetaType::QStringList ? value.toStringList() : QStringList{value.toString()};
        QList<QByteArray> headers;
        for (const QString &line : lines) {
            if (line.trimmed().isEmpty())
                continue;
            // Each line is judged alone: one malformed header is named and dropped while the
            // others are kept.
            if (const std::optional<QByteArray> h = header(line))
                headers << *h;
            else
                problems << QStringLiteral("%1%2=%3 无效（%4），已忽略")
                                .arg(prefix, headerKey, withoutPasswords(line), requirement(headerKey));
        }
        return headers;
    }

    // Compares against the keys the group may hold, so a misspelt setting is named to the user
    // instead of silently having no effect.
    void nameUnknownKeys(const QStringList &known) const {
        for (auto it = values.begin(); it != values.end(); ++it)
            if (!known.contains(it.key()))
                problems << QStringLiteral("%1未知的设置 %2=%3，已忽略")
                                .arg(prefix, it.key(), withoutPasswords(text(it.key())));
    }
};

QString noCookies() {
    return QStringLiteral("（不发送 Cookie）");
}

// The group's values as downloadSettingsFrom() takes them: a key written on several lines as the
// list of its lines when it may be (header), the last line otherwise.
QVariantMap groupValues(const IniDocument &file, const QString &group) {
    QVariantMap map;
    QStringList headers;
    for (const auto &[key, value] : file.values(group)) {
        // Header lines are collected separately because insert() replaces: two lines "retries=1"
        // and "retries=5" leave only 5, whereas two header lines must both survive.
        if (key == headerKey)
            headers << value;
        else
            map.insert(key, value);
    }
    if (!headers.isEmpty())
        map.insert(headerKey, headers);
    return map;
}

// How the common values a host's rule falls back to read in a problem: the same for every group.
struct Fallbacks {
    // These texts follow the words of the message directly, so plain values bring their own
    // leading space and the bracketed cookie note needs none. They are copies, which lets the
    // settings change while the host groups are read.
    explicit Fallbacks(const DownloadSettings &common)
        : referer(u' ' + describe(common.referer)), userAgent(u' ' + QString::fromUtf8(common.userAgent)),
          cookieFile(common.cookieFile.isEmpty() ? noCookies() : u' ' + common.cookieFile),
          maxPerHost(common.maxPerHost), delay(int(common.delay.count())) {}
    QString referer, userAgent, cookieFile;
    int maxPerHost, delay;
};

std::optional<HostRule> hostRuleFrom(const QString &name, const QVariantMap &values, const Fallbacks &common,
                                     const QString &home, QStringList &problems) {
    const QString prefix = QStringLiteral("[%1%2] ").arg(hostGroupPrefix, name);
    const std::optional<QString> pattern = hostPattern(name);
    // Without a valid pattern there is no host to apply anything to, so the group's values are not
    // even checked.
    if (!pattern) {
        problems << QStringLiteral("%1无效（%2），整组已忽略").arg(prefix, hostPatternRequirement);
        return std::nullopt;
    }
    HostRule rule;
    rule.pattern = *pattern;
    // A group without values still yields a rule, one with just its pattern, which then counts
    // when later groups are checked for duplicates.
    if (values.isEmpty())
        return rule;
    const GroupReader in{values, prefix, problems};
    // What is unset or wrong stays unset in the rule instead of being filled with the common
    // value; `common` only supplies the wording of problems.
    rule.referer = in.read(QStringLiteral("referer"), SettingChecks::referer, common.referer);
    rule.userAgent = in.read(QStringLiteral("userAgent"), SettingChecks::userAgent, common.userAgent);
    rule.headers = in.headers();
    rule.maxPerHost = in.integer(QStringLiteral("maxPerHost"), common.maxPerHost);
    // The setting is a plain number of milliseconds, so it is converted only when present;
    // otherwise the rule's delay is left as it was.
    if (const std::optional<int> ms = in.integer(QStringLiteral("delayMilliseconds"), common.delay))
        rule.delay = std::chrono::milliseconds(*ms);
    rule.cookieFile = in.read(
        QStringLiteral("cookieFile"), [&](const QString &v) { return path(v, home); }, common.cookieFile);
    in.nameUnknownKeys(hostKeys());
    return rule;
}

} // namespace

LoadedDownloadSettings downloadSettingsFrom(const QVariantMap &group, const QString &home) {
    LoadedDownloadSettings loaded;
    DownloadSettings &s = loaded.settings;
    const GroupReader in{group, QString(), loaded.problems};
    // The defaults come from DownloadSettings itself: `s` still holds its initial value when it is
    // passed as the fallback, both for the message and for value_or().
    s.maxTransfers = in.integer(QStringLiteral("maxTransfers"), s.maxTransfers).value_or(s.maxTransfers);
    s.maxPerHost = in.integer(QStringLiteral("maxPerHost"), s.maxPerHost).value_or(s.maxPerHost);
    // The setting is in whole seconds while the field holds milliseconds: 15000 becomes 15 and is
    // converted back on assignment. A default that is not a whole second would lose its fraction
    // here.
    const int connectSeconds = int(s.connectTimeout.count() / 1000);
    s.connectTimeout = std::chrono::seconds(
        in.integer(QStringLiteral("connectTimeoutSeconds"), connectSeconds).value_or(connectSeconds));
    const int stallSeconds = int(s.lowSpeedTime.count());
    s.lowSpeedTime =
        std::chrono::seconds(in.integer(QStringLiteral("stallSeconds"), stallSeconds).value_or(stallSeconds));
    s.retries = in.integer(QStringLiteral("retries"), s.retries).value_or(s.retries);
    s.maxKiBPerSecond =
        in.integer(QStringLiteral("maxKiBPerSecond"), s.maxKiBPerSecond).value_or(s.maxKiBPerSecond);
    s.delay = std::chrono::milliseconds(in.integer(QStringLiteral("delayMilliseconds"), 0).value_or(0));
    // Shifting by 20 converts between bytes and megabytes: the default of 200 << 20 bytes reads as
    // 200. The value is widened to qint64 before shifting back, since 4096 megabytes would no
    // longer fit in an int.
    const int maxMegabytes = int(s.maxPictureBytes >> 20);
    s.maxPictureBytes =
        qint64(in.integer(QStringLiteral("maxPictureMegabytes"), maxMegabytes).value_or(maxMegabytes)) << 20;
    const int maxSeconds = int(s.maxPictureTime.count());
    s.maxPictureTime = std::chrono::seconds(
        in.integer(QStringLiteral("maxSecondsPerPicture"), maxSeconds).value_or(maxSeconds));
    // A wrong boolean is reported with the same fallback that value_or() then applies, so message
    // and setting cannot disagree.
    auto flag = [&](const QString &key, bool fallback) {
        return in
            .read(key, SettingChecks::boolean, fallback ? QStringLiteral(" true") : QStringLiteral(" false"))
            .value_or(fallback);
    };
    s.record = flag(QStringLiteral("record"), s.record);
    s.reuseSaved = flag(QStringLiteral("reuseSaved"), s.reuseSaved);
    s.thumbnails = flag(QStringLiteral("thumbnails"), s.thumbnails);
    auto fullPath = [&](const QString &v) { return SettingChecks::path(v, home); };
    // An empty path is the stored form of "use the system's certificates", so an unset and a
    // refused value both end up there.
    s.caFile =
        in.read(QStringLiteral("caFile"), fullPath, QStringLiteral("（系统的证书）")).value_or(QString());
    s.cookieFile = in.read(QStringLiteral("cookieFile"), fullPath, noCookies()).value_or(QString());
    s.referer = in.read(QStringLiteral("referer"), SettingChecks::referer, QStringLiteral(" origin"))
                    .value_or(s.referer);
    s.userAgent =
        in.read(QStringLiteral("userAgent"), SettingChecks::userAgent, u' ' + QString::fromUtf8(s.userAgent))
            .value_or(s.userAgent);
    s.headers = in.headers();
    // For both proxy settings an empty value means that the environment decides, which is what the
    // message says when a value is refused.
    s.proxy = in.read(QStringLiteral("proxy"), SettingChecks::proxy, QStringLiteral("（环境变量中的代理）"))
                  .value_or(QByteArray());
    s.noProxy =
        in.read(QStringLiteral("noProxy"), SettingChecks::noProxy, QStringLiteral("（环境变量 no_proxy）"))
            .value_or(QByteArray());
    // Runs last, so unknown keys are listed after the wrong values of the same group.
    in.nameUnknownKeys(downloadKeys());
    return loaded;
}

LoadedDownloadSettings downloadSettingsFrom(const IniDocument &file, const QString &home) {
    LoadedDownloadSettings loaded = downloadSettingsFrom(groupValues(file, QStringLiteral("download")), home);
    const QStringList groups = file.groups();
    // Built only once [download] has been read: if that group sets maxPerHost to 4, a host group's
    // wrong maxPerHost is reported as falling back to 4, not to the built-in 8.
    const Fallbacks common(loaded.settings);
    QSet<QString> patterns;
    // The count includes groups that are not host rules, so it is an upper bound that spares
    // reallocation.
    loaded.settings.hostRules.reserve(size_t(groups.size()));
    for (const QString &group : groups) {
        if (!group.startsWith(hostGroupPrefix))
            continue;
        const QString name = group.mid(hostGroupPrefix.size());
        std::optional<HostRule> rule =
            hostRuleFrom(name, groupValues(file, group), common, home, loaded.problems);
        if (!rule)
            continue;
        // Compares the pattern hostPattern() returned, not the group's name as written, so two
        // spellings that give the same pattern count as duplicates. The first rule wins; problems
        // found in the later group's values have already been listed by then.
        if (patterns.contains(rule->pattern)) {
            loaded.problems
                << QStringLiteral("[%1%2] 与前面的主机规则重复，已忽略").arg(hostGroupPrefix, name);
            continue;
        }
        patterns.insert(rule->pattern);
        loaded.settings.hostRules.push_back(std::move(*rule));
    }
    return loaded;
}

QString downloadSettingsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/pelix/pelix.conf");
}

Expected<QByteArray> readSettingsFile(const QString &path) {
    // A settings file that does not exist is no error: it reads as empty text, which leaves every
    // setting at its default.
    if (!QFileInfo::exists(path))
        return QByteArray();
    return readRegularFile(path, qint64(1) << 20);
}

LoadedDownloadSettings loadDownloadSettingsFile() {
    const QString file = downloadSettingsFile();
    const Expected<QByteArray> text = readSettingsFile(file);
    // A failed read also goes on with empty text, so the caller gets complete default settings,
    // and the check below adds the reason.
    LoadedDownloadSettings loaded = downloadSettingsFrom(IniDocument(text.value_or({})), QDir::homePath());
    // Put first, ahead of the loop, so that this message gets the file's path in front like the
    // others.
    if (!text)
        loaded.problems.prepend(QStringLiteral("无法读取，全部使用默认值：%1").arg(text.error().message));
    for (QString &problem : loaded.problems)
        problem = QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(file), problem);
    return loaded;
}

// Drops the list of problems; callers that want to show them use loadDownloadSettingsFile().
DownloadSettings loadDownloadSettings() {
    return loadDownloadSettingsFile().settings;
}
