#include "download/downloadsettingsstore.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

DownloadSettings loadDownloadSettings() {
    DownloadSettings s;
    const QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/pelix/pelix.conf");
    QSettings store(file, QSettings::IniFormat);
    store.beginGroup(QStringLiteral("download"));
    auto readInt = [&](const char *key, int fallback, int lowest, int highest) {
        bool ok = false;
        const int v = store.value(QLatin1String(key)).toInt(&ok);
        return ok && v >= lowest && v <= highest ? v : fallback;
    };
    s.maxTransfers = readInt("maxTransfers", s.maxTransfers, 1, 64);
    s.maxPerHost = readInt("maxPerHost", s.maxPerHost, 1, 64);
    s.connectTimeout =
        std::chrono::seconds(readInt("connectTimeoutSeconds", int(s.connectTimeout.count() / 1000), 1, 600));
    s.lowSpeedTime = std::chrono::seconds(readInt("stallSeconds", int(s.lowSpeedTime.count()), 1, 3600));
    s.retries = readInt("retries", s.retries, 0, 10);
    auto readBool = [&](const char *key, bool fallback) {
        const QString v = store.value(QLatin1String(key)).toString().trimmed().toLower();
        if (v == u"true" || v == u"yes" || v == u"1")
            return true;
        if (v == u"false" || v == u"no" || v == u"0")
            return false;
        return fallback;
    };
    s.record = readBool("record", s.record);
    s.reuseSaved = readBool("reuseSaved", s.reuseSaved);
    // An unquoted comma would make the value a list: a path may have one.
    s.caFile = store.value(QStringLiteral("caFile")).toStringList().join(QLatin1Char(',')).trimmed();
    if (s.caFile.startsWith(QLatin1String("~/")))
        s.caFile.replace(0, 1, QDir::homePath());
    return s;
}
