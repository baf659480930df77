#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "platform/httptransfers.h"
#include "platform/jettable.h"
#include "tools/pictureserver.h"

using namespace std::chrono_literals;

// Port 9 (discard) on the loopback: nothing listens there on a test machine.
static const QByteArray kClosedPort = "http://127.0.0.1:9/pic/x";

static QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class TestHttpTransfers : public QObject {
    Q_OBJECT

    PictureServer m_server;

    TransferOptions quickOptions() const {
        TransferOptions o;
        o.connectTimeout = 2s;
        o.lowSpeedTime = 2s;
        return o;
    }

private slots:
    void initTestCase() { QVERIFY(m_server.start()); }

    // What libcurl's ending of a transfer is taken to mean, and that only a complete, correct
    // picture leaves a file, under its own name and nothing else beside it.
    void outcomes_data() {
        QTest::addColumn<QByteArray>("url"); // a path on the test server, or a whole URL
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("saved"); // expected file content; empty: no file
        const auto saved = int(TransferOutcome::Saved);
        QTest::newRow("picture") << QByteArray("/pic/p1?size=100000") << saved << 200
                                 << TestPictureBytes(100000, "p1");
        QTest::newRow("demo JPEG") << QByteArray("/demo/1/2.jpg") << saved << 200 << DemoPictureJpeg("1", 2);
        QTest::newRow("404") << QByteArray("/pic/p2?status=404") << int(TransferOutcome::HttpError) << 404
                             << QByteArray();
        QTest::newRow("500") << QByteArray("/pic/p3?status=500") << int(TransferOutcome::HttpError) << 500
                             << QByteArray();
        QTest::newRow("cut short") << QByteArray("/pic/p4?size=100000&cut=30000")
                                   << int(TransferOutcome::Truncated) << 200 << QByteArray();
        QTest::newRow("stalls") << QByteArray("/pic/p5?size=100000&stall=1") << int(TransferOutcome::TimedOut)
                                << 200 << QByteArray();
        QTest::newRow("HTML page") << QByteArray("/pic/p6?html=1") << int(TransferOutcome::NotAPicture) << 200
                                   << QByteArray();
        QTest::newRow("empty body") << QByteArray("/pic/p7?size=0") << int(TransferOutcome::NotAPicture)
                                    << 200 << QByteArray();
        // libcurl would stop at the announced length and call that a success.
        QTest::newRow("more than announced") << QByteArray("/pic/p8?size=5000&extra=3000")
                                             << int(TransferOutcome::Overrun) << 200 << QByteArray();
        QTest::newRow("more than announced, large body")
            << QByteArray("/pic/p8b?size=400000&extra=10") << int(TransferOutcome::Overrun) << 200
            << QByteArray();
        QTest::newRow("redirect to http") << QByteArray("/redirect?to=%2Fpic%2Fp9%3Fsize%3D7000") << saved
                                          << 200 << TestPictureBytes(7000, "p9");
        QTest::newRow("redirect to file://") << QByteArray("/redirect?to=file%3A%2F%2F%2Fetc%2Fhostname")
                                             << int(TransferOutcome::Refused) << 302 << QByteArray();
        QTest::newRow("redirect loop")
            << QByteArray("/loop/0") << int(TransferOutcome::Refused) << 302 << QByteArray();
        QTest::newRow("closed port") << kClosedPort << int(TransferOutcome::Unreachable) << 0 << QByteArray();
        QTest::newRow("ftp") << QByteArray("ftp://127.0.0.1:9/x.jpg") << int(TransferOutcome::Refused) << 0
                             << QByteArray();
        QTest::newRow("file") << QByteArray("file:///etc/hostname") << int(TransferOutcome::Refused) << 0
                              << QByteArray();
    }
    void outcomes() {
        QFETCH(QByteArray, url);
        QFETCH(int, outcome);
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, saved);
        QTemporaryDir dir;
        const QString target = dir.filePath("1.jpg");
        const TransferResult r =
            DownloadToFile(url.startsWith('/') ? m_server.url(url) : url, target, quickOptions());
        QCOMPARE(int(r.outcome), outcome);
        QCOMPARE(r.httpStatus, long(httpStatus));
        const QStringList left =
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, saved.isEmpty() ? QStringList() : QStringList{"1.jpg"});
        if (!saved.isEmpty())
            QVERIFY(readFile(target) == saved);
    }

    void redirectsAreLimitedToFive() {
        QTemporaryDir dir;
        DownloadToFile(m_server.url("/loop/100"), dir.filePath("1.jpg"));
        QCOMPARE(m_server.requestsFor("/loop/100"), 1);
        QCOMPARE(m_server.requestsFor("/loop/105"), 1);
        QCOMPARE(m_server.requestsFor("/loop/106"), 0);
    }

    void retryAfterIsPassedOn() {
        QTemporaryDir dir;
        const TransferResult r =
            DownloadToFile(m_server.url("/pic/busy?status=429&retry-after=7"), dir.filePath("1.jpg"));
        QCOMPARE(r.outcome, TransferOutcome::HttpError);
        QCOMPARE(r.httpStatus, 429L);
        QCOMPARE(r.retryAfter, std::optional(std::chrono::seconds(7)));
    }

    // libcurl gives a reused connection no connect time; it must still count as connected.
    void stallOnAReusedConnectionIsATimeout() {
        QTemporaryDir dir;
        HttpTransfers transfers(quickOptions());
        auto next = [&] {
            for (;;)
                if (std::vector<TransferResult> r = transfers.wait(1s); !r.empty())
                    return r.front();
        };
        transfers.start(1, m_server.url("/pic/reuse1?size=1000"), dir.filePath("1.jpg"));
        QCOMPARE(next().outcome, TransferOutcome::Saved);
        transfers.start(2, m_server.url("/pic/reuse2?size=100000&stall=1"), dir.filePath("2.jpg"));
        QCOMPARE(next().outcome, TransferOutcome::TimedOut);
    }

    void savedPictureHasTheUsualPermissions() {
        QTemporaryDir dir;
        const mode_t previous = ::umask(022);
        const TransferResult r = DownloadToFile(m_server.url("/pic/perm?size=100"), dir.filePath("1.jpg"));
        ::umask(previous);
        QCOMPARE(r.outcome, TransferOutcome::Saved);
        QCOMPARE(QFileInfo(dir.filePath("1.jpg")).permissions() & (QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions(QFile::ReadOther));
    }

    void checkConnection() {
        QVERIFY(CheckConnection(m_server.url("/pic/any")));
        QVERIFY(!CheckConnection(kClosedPort));
    }

    void abortRemovesPartialFiles() {
        QTemporaryDir dir;
        HttpTransfers transfers(quickOptions());
        transfers.start(1, m_server.url("/pic/slow1?size=200000&stall=1"), dir.filePath("1.jpg"));
        transfers.start(2, m_server.url("/pic/slow2?size=200000&stall=1"), dir.filePath("2.jpg"));
        auto files = [&] { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); };
        QElapsedTimer clock;
        clock.start();
        // The stalled answers have sent their first kilobyte: both partial files exist.
        while (files().size() < 2 && clock.elapsed() < 5000)
            QVERIFY(transfers.wait(50ms).empty());
        QCOMPARE(files().size(), 2);
        QVERIFY(!files().contains("1.jpg") && !files().contains("2.jpg"));
        transfers.abortAll();
        QCOMPARE(transfers.running(), size_t(0));
        QCOMPARE(files(), QStringList());
    }

    // The catalogue's longest picture address, over 30,000 characters, is asked for whole and the
    // picture saved.
    void addressOfOver30000Characters() {
        QString address;
        JetTableReader::openFile(QStringLiteral(PELIX_FIXTURES "/catalogue-longmemo.mdb"))
            ->readRows("pelix_data", {"pximg"}, [&](const JetValue *values) {
                if (!values[0].isNull && values[0].text->size() > address.size())
                    address = *values[0].text;
            });
        QVERIFY(address.size() > 30000);
        // Only its path and query are the fixture's: the request goes to the test server, never to
        // the host the address names.
        const QUrl url(address, QUrl::StrictMode);
        QVERIFY(url.isValid());
        const QByteArray pathAndQuery =
            url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        QVERIFY(pathAndQuery.startsWith('/') && pathAndQuery.size() > 30000);

        QTemporaryDir dir;
        const TransferResult r =
            DownloadToFile(m_server.url(pathAndQuery), dir.filePath("1.jpg"), quickOptions());
        QCOMPARE(r.httpStatus, 200L);
        QCOMPARE(r.outcome, TransferOutcome::Saved);
        const QByteArray path = url.path().toUtf8();
        QCOMPARE(m_server.requestsFor(path), 1); // the whole path reached the server
        QVERIFY(readFile(dir.filePath("1.jpg")) == TestPictureBytes(4096, path));
    }

    void manyAtOnceOverFewConnections() {
        QTemporaryDir dir;
        TransferOptions o;
        o.maxConnections = 4;
        o.maxHostConnections = 4;
        HttpTransfers transfers(o);
        const int count = 40;
        for (int i = 0; i < count; ++i)
            transfers.start(quint64(i), m_server.url("/pic/m" + QByteArray::number(i) + "?size=20000"),
                            dir.filePath(QString::number(i) + ".jpg"));
        std::vector<bool> done(count, false);
        for (int finished = 0; finished < count;) {
            for (const TransferResult &r : transfers.wait(1s)) {
                QCOMPARE(r.outcome, TransferOutcome::Saved);
                QVERIFY(!done[r.id]);
                done[r.id] = true;
                ++finished;
            }
        }
        for (int i = 0; i < count; ++i)
            QVERIFY(readFile(dir.filePath(QString::number(i) + ".jpg")) ==
                    TestPictureBytes(20000, "m" + QByteArray::number(i)));
    }
};

QTEST_GUILESS_MAIN(TestHttpTransfers)
#include "tst_httptransfers.moc"
