/*
 * Turns the values of a settings group into download settings, starting from the defaults and
 * replacing those whose values parse and lie in range. Loading reads the group's keys into a map,
 * has the parser judge them, then puts the file's path before each problem. The parser works on
 * the map alone, so its result depends on nothing but its two arguments.
 */
#include "download/downloadsettingsstore.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

LoadedDownloadSettings downloadSettingsFrom(const QVariantMap &group, const QString &home) {
    LoadedDownloadSettings loaded;
    // Refers into the result, so a member passed as a fallback below still holds its default when
    // its key is read.
    DownloadSettings &s = loaded.settings;
    // An unquoted comma makes QSettings split a value into a list: put it back together.
    auto text = [&](const char *key) {
        const QVariant value = group.value(QLatin1String(key));
        return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                        : value.toString();
    };
    auto readInt = [&](const char *key, int fallback, int lowest, int highest) {
        const QString value = text(key);
        if (value.isEmpty())
            return fallback;
        bool ok = false;
        // A number out of range counts as wrong rather than being clamped: maxTransfers=65 parses,
        // exceeds 64, and leaves the default with a problem noted.
        const int v = value.toInt(&ok);
        if (ok && v >= lowest && v <= highest)
            return v;
        loaded.problems << QStringLiteral("%1=%2 无效（应为 %3 到 %4 之间的整数），已改用默认值 %5")
                               .arg(QLatin1String(key), value, QString::number(lowest),
                                    QString::number(highest), QString::number(fallback));
        return fallback;
    };
    s.maxTransfers = readInt("maxTransfers", s.maxTransfers, 1, 64);
    s.maxPerHost = readInt("maxPerHost", s.maxPerHost, 1, 64);
    // The default's count is divided by 1000 to give whole seconds, the unit of the key and of the
    // problem's text.
    s.connectTimeout =
        std::chrono::seconds(readInt("connectTimeoutSeconds", int(s.connectTimeout.count() / 1000), 1, 600));
    s.lowSpeedTime = std::chrono::seconds(readInt("stallSeconds", int(s.lowSpeedTime.count()), 1, 3600));
    s.retries = readInt("retries", s.retries, 0, 10);
    auto readBool = [&](const char *key, bool fallback) {
        // Kept apart from its lower-case form so that a problem quotes the spelling the user
        // wrote.
        const QString value = text(key).trimmed();
        const QString v = value.toLower();
        if (v.isEmpty())
            return fallback;
        if (v == u"true" || v == u"yes" || v == u"1")
            return true;
        if (v == u"false" || v == u"no" || v == u"0")
            return false;
        loaded.problems << QStringLiteral("%1=%2 无效（应为 true 或 false），已改用默认值 %3")
                               .arg(QLatin1String(key), value,
                                    fallback ? QStringLiteral("true") : QStringLiteral("false"));
        return fallback;
    };
    s.record = readBool("record", s.record);
    s.reuseSaved = readBool("reuseSaved", s.reuseSaved);

    const QString caFile = text("caFile").trimmed();
    // mid(1) drops the tilde and keeps the slash: "~/ca.pem" with home "/home/u" becomes
    // "/home/u/ca.pem".
    if (caFile.startsWith(QLatin1String("~/")))
        s.caFile = home + caFile.mid(1);
    else if (caFile.isEmpty() || QDir::isAbsolutePath(caFile))
        s.caFile = caFile;
    else // relative to whichever folder the program happens to start in
        loaded.problems << QStringLiteral(
                               "caFile=%1 无效（应为以 / 或 ~/ 开头的完整路径），已改用默认值（系统的证书）")
                               .arg(caFile);
    return loaded;
}

LoadedDownloadSettings loadDownloadSettingsFile() {
    const QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/pelix/pelix.conf");
    QSettings store(file, QSettings::IniFormat);
    store.beginGroup(QStringLiteral("download"));
    QVariantMap group;
    for (const QString &key : store.childKeys())
        group.insert(key, store.value(key));
    LoadedDownloadSettings loaded = downloadSettingsFrom(group, QDir::homePath());
    for (QString &problem : loaded.problems)
        problem = QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(file), problem);
    return loaded;
}

DownloadSettings loadDownloadSettings() {
    return loadDownloadSettingsFile().settings;
}
