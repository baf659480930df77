#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include "platform/httptransfers.h"
#include "platform/jettable.h"
#include "tests/support/longlineserver.h"
#include "tests/support/testfiles.h"
#include "tools/pictureserver.h"
#include "tools/singletransfer.h"
#include "tools/testcertificate.h"

using namespace std::chrono_literals;

// Port 9 (discard) on the loopback: nothing listens there on a test machine.
static const QByteArray kClosedPort = "http://127.0.0.1:9/pic/x";

class TestHttpTransfers : public QObject {
    Q_OBJECT

    PictureServer m_server;
    QTemporaryDir m_tls; // the https servers' certificates
    std::unique_ptr<PictureServer> m_httpsServer;

    // An https picture server (HTTP/1.1 only) with the certificate in server.pem.
    std::unique_ptr<PictureServer> startHttpsServer() {
        PictureServer::Options o;
        o.certificateFile = m_tls.filePath("server.pem");
        o.keyFile = m_tls.filePath("server.key");
        auto server = std::make_unique<PictureServer>(o);
        QString error;
        if (!server->start(&error))
            qFatal("https picture server: %s", qPrintable(error));
        return server;
    }

    TransferOptions quickOptions() const {
        TransferOptions o;
        o.connectTimeout = 2s;
        o.lowSpeedTime = 2s;
        return o;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_server.start());
        QString error;
        QVERIFY2(WriteTestCertificate(m_tls.filePath("server.pem"), m_tls.filePath("server.key"), &error),
                 qPrintable(error));
        // Another authority for the same name: the server's certificate is not signed by it.
        QVERIFY2(WriteTestCertificate(m_tls.filePath("other.pem"), m_tls.filePath("other.key"), &error),
                 qPrintable(error));
        QFile text(m_tls.filePath("notes.txt"));
        QVERIFY(text.open(QIODevice::WriteOnly) && text.write("not a certificate\n") > 0);
        text.close();
        m_httpsServer = startHttpsServer();
    }

    // What libcurl's ending of a transfer is taken to mean, and that only a complete, correct
    // picture leaves a file, under its own name and nothing else beside it.
    void outcomes_data() {
        QTest::addColumn<QByteArray>("url"); // a path on the test server, or a whole URL
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("saved"); // expected file content; empty: no file
        const auto saved = int(TransferOutcome::Saved);
        QTest::newRow("picture") << QByteArray("/pic/p1?size=100000") << saved << 200
                                 << testPictureBytes(100000, "p1");
        QTest::newRow("demo JPEG") << QByteArray("/demo/1/2.jpg") << saved << 200 << demoPictureJpeg("1", 2);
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
        // Over HTTP/1 the Content-Length delimits the answer: the picture is the announced bytes.
        QTest::newRow("more than announced")
            << QByteArray("/pic/p8?size=5000&extra=3000") << saved << 200 << testPictureBytes(5000, "p8");
        QTest::newRow("more than announced, large body")
            << QByteArray("/pic/p8b?size=400000&extra=10") << saved << 200 << testPictureBytes(400000, "p8b");
        QTest::newRow("more than announced, after the body")
            << QByteArray("/pic/p8c?size=5000&extra=3000&extra-after-ms=100") << saved << 200
            << testPictureBytes(5000, "p8c");
        QTest::newRow("redirect to http") << QByteArray("/redirect?to=%2Fpic%2Fp9%3Fsize%3D7000") << saved
                                          << 200 << testPictureBytes(7000, "p9");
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
            downloadToFile(url.startsWith('/') ? m_server.url(url) : url, target, quickOptions());
        QCOMPARE(int(r.outcome), outcome);
        QCOMPARE(r.httpStatus, long(httpStatus));
        const QStringList left =
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, saved.isEmpty() ? QStringList() : QStringList{"1.jpg"});
        if (!saved.isEmpty())
            QVERIFY(readFile(target) == saved);
    }

    // The server's certificate is trusted only through caFile, which then stands in for the
    // system's store; a caFile that cannot serve fails https transfers saying why, and never
    // leaves them to the system's store.
    void certificates_data() {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("caFile"); // in the certificates' folder; empty: none
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("detail"); // part of the reason given
        const auto untrusted = int(TransferOutcome::Untrusted);
        QTest::newRow("system store") << true << "" << untrusted << "self-signed certificate";
        QTest::newRow("caFile with the server's certificate")
            << true << "server.pem" << int(TransferOutcome::Saved) << "";
        QTest::newRow("caFile with another authority") << true << "other.pem" << untrusted << "certificate";
        QTest::newRow("caFile missing")
            << true << "gone.pem" << untrusted << "gone.pem cannot be read: No such file or directory";
        QTest::newRow("caFile is a folder") << true << "." << untrusted << "cannot be read";
        QTest::newRow("caFile without a certificate")
            << true << "notes.txt" << untrusted << "notes.txt holds no certificate in PEM form";
        QTest::newRow("plain http needs no caFile")
            << false << "gone.pem" << int(TransferOutcome::Saved) << "";
    }
    void certificates() {
        QFETCH(bool, https);
        QFETCH(QString, caFile);
        QFETCH(int, outcome);
        QFETCH(QString, detail);
        static int round = 0;
        const QByteArray name = "tls" + QByteArray::number(++round);
        QTemporaryDir dir;
        TransferOptions o = quickOptions();
        if (!caFile.isEmpty())
            o.caFile = m_tls.filePath(caFile);
        const TransferResult r =
            downloadToFile((https ? m_httpsServer.get() : &m_server)->url("/pic/" + name + "?size=30000"),
                           dir.filePath("1.jpg"), o);
        QCOMPARE(int(r.outcome), outcome);
        QVERIFY2(r.detail.contains(detail), qPrintable(r.detail));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 r.outcome == TransferOutcome::Saved ? QStringList{"1.jpg"} : QStringList());
        if (r.outcome == TransferOutcome::Saved)
            QVERIFY(readFile(dir.filePath("1.jpg")) == testPictureBytes(30000, name));
    }

    // This https server speaks only HTTP/1.1: waiting to share a connection must not queue the
    // pictures behind one another on a single one.
    void httpsWithoutHttp2UsesSeveralConnections() {
        const std::unique_ptr<PictureServer> server = startHttpsServer();
        TransferOptions o = quickOptions();
        o.maxConnections = o.maxHostConnections = 4;
        o.caFile = m_tls.filePath("server.pem");
        HttpTransfers transfers(o);
        QTemporaryDir dir;
        for (int i = 0; i < 8; ++i)
            transfers.start(quint64(i),
                            server->url("/pic/h" + QByteArray::number(i) + "?size=5000&delay-ms=400"),
                            dir.filePath(QString::number(i) + ".jpg"));
        for (int finished = 0; finished < 8;)
            for (const TransferResult &r : transfers.wait(1s)) {
                QCOMPARE(r.outcome, TransferOutcome::Saved);
                ++finished;
            }
        // Two rounds of four, each on a connection of its own; queued behind one, all eight would
        // have gone over a single connection.
        QCOMPARE(server->connectionsSeen(), 4);
    }

    void redirectsAreLimitedToFive() {
        QTemporaryDir dir;
        downloadToFile(m_server.url("/loop/100"), dir.filePath("1.jpg"));
        QCOMPARE(m_server.requestsFor("/loop/100"), 1);
        QCOMPARE(m_server.requestsFor("/loop/105"), 1);
        QCOMPARE(m_server.requestsFor("/loop/106"), 0);
    }

    void retryAfterIsPassedOn() {
        QTemporaryDir dir;
        const TransferResult r =
            downloadToFile(m_server.url("/pic/busy?status=429&retry-after=7"), dir.filePath("1.jpg"));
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

    // Bytes past an answer's Content-Length poison its connection; the next picture asked on
    // that connection must still be saved whole. One connection in all, so the next picture
    // comes on the same one unless it was closed. Whether libcurl reads the excess with the body
    // (and closes the connection) or leaves it on the connection (and the next answer begins
    // with it) depends on when the bytes arrive; only the third case is certain to meet it.
    void overrunDoesNotSpoilTheNextPicture_data() {
        QTest::addColumn<QByteArray>("overrun");
        QTest::addColumn<int>("pauseMs");      // between the overrun picture and asking the next
        QTest::addColumn<bool>("surelyMetIt"); // the next request surely went out on the poisoned connection
        QTest::newRow("excess with the body") << QByteArray("extra=3000") << 0 << false;
        QTest::newRow("excess late, waiting when the next is asked")
            << QByteArray("extra=3000&extra-after-ms=100") << 500 << false;
        // The next request goes out before the leftover does, so its answer begins with it.
        QTest::newRow("excess late, next asked at once")
            << QByteArray("extra=3000&extra-after-ms=500") << 0 << true;
    }
    void overrunDoesNotSpoilTheNextPicture() {
        QFETCH(QByteArray, overrun);
        QFETCH(int, pauseMs);
        QFETCH(bool, surelyMetIt);
        static int round = 0;
        const QByteArray first = "over" + QByteArray::number(++round),
                         next = "next" + QByteArray::number(round);
        QTemporaryDir dir;
        TransferOptions o = quickOptions();
        o.maxConnections = o.maxHostConnections = 1;
        HttpTransfers transfers(o);
        auto result = [&] {
            for (;;)
                if (std::vector<TransferResult> r = transfers.wait(1s); !r.empty())
                    return r.front();
        };
        transfers.start(1, m_server.url("/pic/" + first + "?size=5000&" + overrun), dir.filePath("1.jpg"));
        QCOMPARE(result().outcome, TransferOutcome::Saved);
        QThread::msleep(pauseMs);
        transfers.start(2, m_server.url("/pic/" + next + "?size=7000"), dir.filePath("2.jpg"));
        QCOMPARE(result().outcome, TransferOutcome::Saved);
        QVERIFY(readFile(dir.filePath("1.jpg")) == testPictureBytes(5000, first));
        QVERIFY(readFile(dir.filePath("2.jpg")) == testPictureBytes(7000, next));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"1.jpg", "2.jpg"}));
        // Met: asked on the poisoned connection, then once more on a fresh one.
        const int asked = m_server.requestsFor("/pic/" + next);
        QVERIFY2(surelyMetIt ? asked == 2 : asked == 1 || asked == 2, qPrintable(QString::number(asked)));
    }

    void savedPictureHasTheUsualPermissions() {
        QTemporaryDir dir;
        const mode_t previous = ::umask(022);
        const TransferResult r = downloadToFile(m_server.url("/pic/perm?size=100"), dir.filePath("1.jpg"));
        ::umask(previous);
        QCOMPARE(r.outcome, TransferOutcome::Saved);
        QCOMPARE(QFileInfo(dir.filePath("1.jpg")).permissions() & (QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions(QFile::ReadOther));
    }

    void checkConnection() {
        QVERIFY(::checkConnection(m_server.url("/pic/any")));
        QVERIFY(!::checkConnection(kClosedPort));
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
        while (files().size() < 2 && clock.elapsed() < 30000)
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
        JetTableReader::openFile(fixture("catalogue-longmemo.mdb"))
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
        const QByteArray picture = testPictureBytes(4096, "long");
        LongLineServer server(picture);
        const TransferResult r =
            downloadToFile(server.url(pathAndQuery), dir.filePath("1.jpg"), quickOptions());
        QCOMPARE(r.httpStatus, 200L);
        QCOMPARE(r.outcome, TransferOutcome::Saved);
        QCOMPARE(server.lastTarget(), pathAndQuery); // the whole address reached the server
        QVERIFY(readFile(dir.filePath("1.jpg")) == picture);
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
                    testPictureBytes(20000, "m" + QByteArray::number(i)));
    }
};

QTEST_GUILESS_MAIN(TestHttpTransfers)
#include "tst_httptransfers.moc"
