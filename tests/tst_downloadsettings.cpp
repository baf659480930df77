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

    // Each wrong value keeps its default and is named once, with its key, the value and the
    // default; values at the ends of their ranges are taken, an empty one is as if unset.
    void wrongValuesAreNamed_data() {
        QTest::addColumn<QVariantMap>("group");
        QTest::addColumn<QStringList>("problems");
        QTest::addColumn<QList<int>>("numbers"); // maxTransfers, maxPerHost, connect, stall, retries
        QTest::addColumn<QString>("caFile");
        const QList<int> defaults{8, 8, 15, 30, 2};
        QTest::newRow("not a number")
            << QVariantMap{{"maxTransfers", "banana"}}
            << QStringList{"maxTransfers=banana 无效（应为 1 到 64 之间的整数），已改用默认值 8"} << defaults
            << "";
        QTest::newRow("out of range")
            << QVariantMap{{"retries", "11"},
                           {"maxPerHost", "0"},
                           {"stallSeconds", "3601"},
                           {"connectTimeoutSeconds", "-5"}}
            << QStringList{"maxPerHost=0 无效（应为 1 到 64 之间的整数），已改用默认值 8",
                           "connectTimeoutSeconds=-5 无效（应为 1 到 600 之间的整数），已改用默认值 15",
                           "stallSeconds=3601 无效（应为 1 到 3600 之间的整数），已改用默认值 30",
                           "retries=11 无效（应为 0 到 10 之间的整数），已改用默认值 2"}
            << defaults << "";
        // What QString::arg would take for its own markers is the value, as written.
        QTest::newRow("markers in values")
            << QVariantMap{{"maxTransfers", "%3"},
                           {"stallSeconds", "%1"},
                           {"retries", "%2%5x"},
                           {"record", "%L1"},
                           {"caFile", "%%/ca.pem"}}
            << QStringList{"maxTransfers=%3 无效（应为 1 到 64 之间的整数），已改用默认值 8",
                           "stallSeconds=%1 无效（应为 1 到 3600 之间的整数），已改用默认值 30",
                           "retries=%2%5x 无效（应为 0 到 10 之间的整数），已改用默认值 2",
                           "record=%L1 无效（应为 true 或 false），已改用默认值 true",
                           "caFile=%%/ca.pem 无效（应为以 / 或 ~/ "
                           "开头的完整路径），已改用默认值（系统的证书）"}
            << defaults << "";
        QTest::newRow("ends of the ranges") << QVariantMap{{"maxTransfers", "64"},
                                                           {"maxPerHost", "1"},
                                                           {"connectTimeoutSeconds", "600"},
                                                           {"stallSeconds", "1"},
                                                           {"retries", "0"}}
                                            << QStringList{} << QList<int>{64, 1, 600, 1, 0} << "";
        QTest::newRow("a fraction")
            << QVariantMap{{"stallSeconds", "2.5"}}
            << QStringList{"stallSeconds=2.5 无效（应为 1 到 3600 之间的整数），已改用默认值 30"} << defaults
            << "";
        QTest::newRow("split by a comma")
            << QVariantMap{{"maxTransfers", QStringList{"1", "2"}}}
            << QStringList{"maxTransfers=1,2 无效（应为 1 到 64 之间的整数），已改用默认值 8"} << defaults
            << "";
        QTest::newRow("empty is unset")
            << QVariantMap{{"retries", ""}, {"caFile", ""}} << QStringList{} << defaults << "";
        QTest::newRow("caFile relative") << QVariantMap{{"caFile", "certs/ca.pem"}, {"retries", "3"}}
                                         << QStringList{"caFile=certs/ca.pem 无效（应为以 / 或 ~/ "
                                                        "开头的完整路径），已改用默认值（系统的证书）"}
                                         << QList<int>{8, 8, 15, 30, 3} << "";
        QTest::newRow("caFile in home")
            << QVariantMap{{"caFile", "~/ca.pem"}} << QStringList{} << defaults << "/home/someone/ca.pem";
    }
    void wrongValuesAreNamed() {
        QFETCH(QVariantMap, group);
        QFETCH(QStringList, problems);
        QFETCH(QList<int>, numbers);
        QFETCH(QString, caFile);
        const LoadedDownloadSettings loaded = downloadSettingsFrom(group, "/home/someone");
        QCOMPARE(loaded.problems, problems);
        const DownloadSettings &s = loaded.settings;
        QCOMPARE((QList<int>{s.maxTransfers, s.maxPerHost, int(s.connectTimeout.count() / 1000),
                             int(s.lowSpeedTime.count()), s.retries}),
                 numbers);
        QCOMPARE(s.caFile, caFile);
    }

    // Read from the file, a problem says which file it is in.
    void fileProblemsNameTheFile() {
        write("[download]\nmaxTransfers=banana\nretries=1\nstallSeconds=%1\n");
        const LoadedDownloadSettings loaded = loadDownloadSettingsFile();
        const QString file = m_config.filePath("pelix/pelix.conf");
        QCOMPARE(
            loaded.problems,
            (QStringList{file + "：maxTransfers=banana 无效（应为 1 到 64 之间的整数），已改用默认值 8",
                         file + "：stallSeconds=%1 无效（应为 1 到 3600 之间的整数），已改用默认值 30"}));
        QCOMPARE(loaded.settings.retries, 1);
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
