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
        QCOMPARE(s.maxPictureBytes, 200LL * 1024 * 1024);
        QCOMPARE(s.maxPictureTime, std::chrono::seconds(600));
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
        // maxTransfers, maxPerHost, connect, stall, retries, picture megabytes, picture seconds
        QTest::addColumn<QList<int>>("numbers");
        QTest::addColumn<QString>("caFile");
        const QString range = QStringLiteral("%1=%2 无效（应为 %3 到 %4 之间的整数），已改用默认值 %5");
        const QList<int> defaults{8, 8, 15, 30, 2, 200, 600};
        QTest::newRow("not a number")
            << QVariantMap{{"maxTransfers", "banana"}}
            << QStringList{range.arg("maxTransfers", "banana").arg(1).arg(64).arg(8)} << defaults << "";
        QTest::newRow("out of range")
            << QVariantMap{{"retries", "11"},
                           {"maxPerHost", "0"},
                           {"stallSeconds", "3601"},
                           {"connectTimeoutSeconds", "-5"}}
            << QStringList{range.arg("maxPerHost", "0").arg(1).arg(64).arg(8),
                           range.arg("connectTimeoutSeconds", "-5").arg(1).arg(600).arg(15),
                           range.arg("stallSeconds", "3601").arg(1).arg(3600).arg(30),
                           range.arg("retries", "11").arg(0).arg(10).arg(2)}
            << defaults << "";
        QTest::newRow("picture ceilings out of range")
            << QVariantMap{{"maxPictureMegabytes", "0"}, {"maxSecondsPerPicture", "86401"}}
            << QStringList{range.arg("maxPictureMegabytes", "0").arg(1).arg(10240).arg(200),
                           range.arg("maxSecondsPerPicture", "86401").arg(1).arg(86400).arg(600)}
            << defaults << "";
        QTest::newRow("picture ceilings not numbers")
            << QVariantMap{{"maxPictureMegabytes", "1e3"}, {"maxSecondsPerPicture", "10 min"}}
            << QStringList{range.arg("maxPictureMegabytes", "1e3").arg(1).arg(10240).arg(200),
                           range.arg("maxSecondsPerPicture", "10 min").arg(1).arg(86400).arg(600)}
            << defaults << "";
        QTest::newRow("picture ceilings")
            << QVariantMap{{"maxPictureMegabytes", "5"}, {"maxSecondsPerPicture", "90"}} << QStringList{}
            << QList<int>{8, 8, 15, 30, 2, 5, 90} << "";
        QTest::newRow("ends of the ranges") << QVariantMap{{"maxTransfers", "64"},
                                                           {"maxPerHost", "1"},
                                                           {"connectTimeoutSeconds", "600"},
                                                           {"stallSeconds", "1"},
                                                           {"retries", "0"},
                                                           {"maxPictureMegabytes", "10240"},
                                                           {"maxSecondsPerPicture", "1"}}
                                            << QStringList{} << QList<int>{64, 1, 600, 1, 0, 10240, 1} << "";
        QTest::newRow("other ends of the picture ceilings")
            << QVariantMap{{"maxPictureMegabytes", "1"}, {"maxSecondsPerPicture", "86400"}} << QStringList{}
            << QList<int>{8, 8, 15, 30, 2, 1, 86400} << "";
        QTest::newRow("a fraction") << QVariantMap{{"stallSeconds", "2.5"}}
                                    << QStringList{range.arg("stallSeconds", "2.5").arg(1).arg(3600).arg(30)}
                                    << defaults << "";
        QTest::newRow("split by a comma")
            << QVariantMap{{"maxTransfers", QStringList{"1", "2"}}}
            << QStringList{range.arg("maxTransfers", "1,2").arg(1).arg(64).arg(8)} << defaults << "";
        QTest::newRow("empty is unset")
            << QVariantMap{{"retries", ""}, {"caFile", ""}} << QStringList{} << defaults << "";
        QTest::newRow("caFile relative") << QVariantMap{{"caFile", "certs/ca.pem"}, {"retries", "3"}}
                                         << QStringList{"caFile=certs/ca.pem 无效（应为以 / 或 ~/ "
                                                        "开头的完整路径），已改用默认值（系统的证书）"}
                                         << QList<int>{8, 8, 15, 30, 3, 200, 600} << "";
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
                             int(s.lowSpeedTime.count()), s.retries, int(s.maxPictureBytes / (1024 * 1024)),
                             int(s.maxPictureTime.count())}),
                 numbers);
        QCOMPARE(s.maxPictureBytes, qint64(numbers[5]) * 1024 * 1024);
        QCOMPARE(s.caFile, caFile);
    }

    // Read from the file, a problem says which file it is in.
    void fileProblemsNameTheFile() {
        write("[download]\nmaxTransfers=banana\nretries=1\n");
        const LoadedDownloadSettings loaded = loadDownloadSettingsFile();
        QCOMPARE(loaded.problems,
                 QStringList{m_config.filePath("pelix/pelix.conf") +
                             "：maxTransfers=banana 无效（应为 1 到 64 之间的整数），已改用默认值 8"});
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
