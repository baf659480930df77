#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "download/downloadsettingsstore.h"

class TestDownloadSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;

    void write(const QByteArray &ini) {
        QDir().mkpath(m_config.filePath("pelix"));
        QFile f(m_config.filePath("pelix/pelix.conf"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(ini);
    }

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path())); }

    void defaultsWithoutFile() {
        const DownloadSettings s = loadDownloadSettings();
        QCOMPARE(s.maxTransfers, 8);
        QCOMPARE(s.maxPerHost, 8);
        QCOMPARE(s.connectTimeout, std::chrono::milliseconds(15000));
        QCOMPARE(s.lowSpeedTime, std::chrono::seconds(30));
        QCOMPARE(s.retries, 2);
    }

    void readsTheFileAndIgnoresNonsense() {
        write(
            "[download]\n; a "
            "comment\nmaxTransfers=3\nmaxPerHost=0\nconnectTimeoutSeconds=5\nstallSeconds=abc\nretries=1\n");
        const DownloadSettings s = loadDownloadSettings();
        QCOMPARE(s.maxTransfers, 3);
        QCOMPARE(s.maxPerHost, 8); // out of range keeps the default
        QCOMPARE(s.connectTimeout, std::chrono::milliseconds(5000));
        QCOMPARE(s.lowSpeedTime, std::chrono::seconds(30));
        QCOMPARE(s.retries, 1);
    }
};

QTEST_GUILESS_MAIN(TestDownloadSettings)
#include "tst_downloadsettings.moc"
