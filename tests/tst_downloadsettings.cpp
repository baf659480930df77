#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "download/downloadsettingsstore.h"

class TestDownloadSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;
    int m_writes = 0;

    void write(const QByteArray &ini) {
        QDir().mkpath(m_config.filePath("pelix"));
        QFile f(m_config.filePath("pelix/pelix.conf"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(ini);
        QVERIFY(f.flush());
        // QSettings keeps a file it has read while its size and time stay the same.
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(++m_writes),
                              QFileDevice::FileModificationTime));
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
        QCOMPARE(s.caFile, QString());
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

    void caFile_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("caFile");
        QTest::newRow("absolute") << QByteArray("caFile=/etc/pelix/our ca.pem") << "/etc/pelix/our ca.pem";
        QTest::newRow("home") << QByteArray("caFile=~/certs/ca.pem") << QDir::homePath() + "/certs/ca.pem";
        QTest::newRow("a comma in the name") << QByteArray("caFile=/certs/a,b.pem") << "/certs/a,b.pem";
        QTest::newRow("quoted") << QByteArray("caFile=\"/certs/a,b.pem\"") << "/certs/a,b.pem";
        QTest::newRow("empty") << QByteArray("caFile=") << "";
    }
    void caFile() {
        QFETCH(QByteArray, line);
        QFETCH(QString, caFile);
        write("[download]\nretries=1\n" + line + "\n");
        QCOMPARE(loadDownloadSettings().caFile, caFile);
    }
};

QTEST_GUILESS_MAIN(TestDownloadSettings)
#include "tst_downloadsettings.moc"
