#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include "platform/httptransfers.h"
#include "platform/jettable.h"
#include "tests/support/longlineserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/tinyproxy.h"
#include "tools/pictureserver.h"
#include "tools/singletransfer.h"
#include "tools/testcertificate.h"

using namespace std::chrono_literals;

// Port 9 (discard) on the loopback: nothing listens there on a test machine.
static const QByteArray kClosedPort = "http://127.0.0.1:9/pic/x";

static QByteArray sha256Of(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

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

    // Every transfer's result, in the order they ended.
    static std::vector<TransferResult> allResults(HttpTransfers &transfers) {
        std::vector<TransferResult> results;
        while (transfers.running() > 0)
            for (TransferResult &r : transfers.wait(1s))
                results.push_back(std::move(r));
        return results;
    }

    // Host names that all reach the test server, as different hosts to the rules.
    QList<QByteArray> testHosts(const QList<QByteArray> &names) const {
        QList<QByteArray> resolve;
        for (const QByteArray &name : names)
            resolve << name + ':' + QByteArray::number(m_server.port()) + ":127.0.0.1";
        return resolve;
    }
    QByteArray urlAt(const QByteArray &host, const QByteArray &pathAndQuery) const {
        return "http://" + host + ':' + QByteArray::number(m_server.port()) + pathAndQuery;
    }

    QTemporaryDir m_cookies; // cookies.txt files, and a FIFO in their place
    std::unique_ptr<TinyProxy> m_proxy, m_authProxy;
    std::unique_ptr<PictureServer> m_other; // a second port on 127.0.0.1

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
        // Opened the usual way, a FIFO without a writer holds open() for ever.
        QCOMPARE(::mkfifo(QFile::encodeName(m_tls.filePath("fifo.pem")).constData(), 0600), 0);
        m_httpsServer = startHttpsServer();

        // Cookies for every host under pics.test: those a request of http://a.pics.test/pic/…
        // must carry (session, pathok, httponly) and those it must not (another path, https
        // only, expired, another domain). Netscape's fields: domain, for the hosts under it too,
        // path, https only, expiry (0: for the session), name, value.
        QVERIFY(writeFile(m_cookies.filePath("pics.txt"),
                          "# Netscape HTTP Cookie File\n"
                          ".pics.test\tTRUE\t/\tFALSE\t0\tsession\ta1\n"
                          ".pics.test\tTRUE\t/pic/\tFALSE\t4102444800\tpathok\tyes\n"
                          ".pics.test\tTRUE\t/other/\tFALSE\t4102444800\tpathno\tno\n"
                          ".pics.test\tTRUE\t/\tTRUE\t4102444800\tsecure\tno\n"
                          ".pics.test\tTRUE\t/\tFALSE\t946684800\texpired\tno\n"
                          "elsewhere.test\tFALSE\t/\tFALSE\t0\tforeign\tno\n"
                          "#HttpOnly_.pics.test\tTRUE\t/\tFALSE\t0\thttponly\tyes\n"));
        // a.pics.test's own cookie reaches it alone, not the hosts under it.
        QVERIFY(writeFile(m_cookies.filePath("deeper.txt"), "a.pics.test\tFALSE\t/\tFALSE\t0\thostonly\tno\n"
                                                            "b.a.pics.test\tFALSE\t/\tFALSE\t0\tonly\tb\n"));
        QVERIFY(
            writeFile(m_cookies.filePath("export.json"), "[{\"name\": \"session\", \"value\": \"a1\"}]\n"));
        QCOMPARE(::mkfifo(QFile::encodeName(m_cookies.filePath("fifo")).constData(), 0600), 0);
        // A first host's cookie for every host under .test, and a new host's own.
        QVERIFY(writeFile(m_cookies.filePath("a.txt"), ".x.test\tTRUE\t/\tFALSE\t0\teverywhere\t1\n"));
        QVERIFY(writeFile(m_cookies.filePath("own.txt"), ".x.test\tTRUE\t/\tFALSE\t0\teverywhere\town\n"
                                                         ".x.test\tTRUE\t/pic/\tFALSE\t0\town\t1\n"));
        m_other = std::make_unique<PictureServer>();
        QVERIFY(m_other->start());
    }

    // What libcurl's ending of a transfer is taken to mean, and that only a complete, correct
    // picture leaves a file, under its own name and nothing else beside it, with the digest of
    // exactly its bytes (not of a redirect's body, nor of bytes past the announced length).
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
        QCOMPARE(r.sha256, saved.isEmpty() ? QByteArray() : sha256Of(saved));
    }

    // Hashing off (for measuring what it costs): the picture is saved all the same, without a digest.
    void digestCanBeLeftOut() {
        QTemporaryDir dir;
        TransferOptions o = quickOptions();
        o.hashBodies = false;
        const TransferResult r =
            downloadToFile(m_server.url("/pic/unhashed?size=3000"), dir.filePath("1.jpg"), o);
        QCOMPARE(r.outcome, TransferOutcome::Saved);
        QVERIFY(r.sha256.isEmpty());
        QVERIFY(readFile(dir.filePath("1.jpg")) == testPictureBytes(3000, "unhashed"));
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
            << true << "gone.pem" << untrusted << "gone.pem 无法读取：No such file or directory";
        QTest::newRow("caFile is a folder") << true << "." << untrusted << "不是普通文件";
        QTest::newRow("caFile is a FIFO") << true << "fifo.pem" << untrusted << "fifo.pem 不是普通文件";
        QTest::newRow("caFile without a certificate")
            << true << "notes.txt" << untrusted << "notes.txt 中没有 PEM 格式的证书";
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

    // A caFile naming a FIFO nobody writes to: the transfers are made at once, the http pictures
    // saved and the https ones, also those reached by a redirect, failed saying why; and pictures
    // still running end when aborted.
    void caFileFifoNeverHoldsTheTransfers() {
        TransferOptions o = quickOptions();
        o.caFile = m_tls.filePath("fifo.pem");
        QTemporaryDir dir;
        HttpTransfers transfers(o);
        const QByteArray viaRedirect = m_server.url(
            "/redirect?to=" + QUrl::toPercentEncoding(m_httpsServer->url("/pic/fifo3?size=3000")));
        transfers.start(1, m_server.url("/pic/fifo1?size=3000"), dir.filePath("1.jpg"));
        transfers.start(2, m_httpsServer->url("/pic/fifo2?size=3000"), dir.filePath("2.jpg"));
        transfers.start(3, viaRedirect, dir.filePath("3.jpg"));
        transfers.start(4, m_server.url("/pic/fifo4?size=200000&stall=1"), dir.filePath("4.jpg"));
        std::map<quint64, TransferResult> ended;
        QElapsedTimer clock;
        clock.start();
        while (ended.size() < 3 && clock.elapsed() < 30000)
            for (const TransferResult &r : transfers.wait(100ms))
                ended[r.id] = r;
        QCOMPARE(ended.size(), size_t(3));
        QCOMPARE(ended[1].outcome, TransferOutcome::Saved);
        QVERIFY(readFile(dir.filePath("1.jpg")) == testPictureBytes(3000, "fifo1"));
        for (quint64 id : {2, 3}) {
            QCOMPARE(ended[id].outcome, TransferOutcome::Untrusted);
            QCOMPARE(ended[id].detail, QStringLiteral("caFile %1 不是普通文件").arg(o.caFile));
        }
        QCOMPARE(transfers.running(), size_t(1)); // the stalled one
        transfers.abortAll();
        QCOMPARE(transfers.running(), size_t(0));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"1.jpg"});
    }

    // A picture larger than allowed, announced or not, and one that keeps arriving for longer
    // than allowed, fast enough never to count as stalled: each abandoned, nothing left behind.
    // Exactly the limit is allowed.
    void ceilingsPerPicture_data() {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<int>("outcome");
        const auto saved = int(TransferOutcome::Saved), tooLarge = int(TransferOutcome::TooLarge);
        QTest::newRow("announced too large") << QByteArray("size=100001") << tooLarge;
        QTest::newRow("too large, no length announced") << QByteArray("size=300000&chunked=1") << tooLarge;
        QTest::newRow("just too large, no length announced")
            << QByteArray("size=100001&chunked=1") << tooLarge;
        QTest::newRow("announced at the limit") << QByteArray("size=100000") << saved;
        QTest::newRow("at the limit, no length announced") << QByteArray("size=100000&chunked=1") << saved;
        // 10 KiB/s, well above the stall limit of 1 KiB/s: ten seconds for the whole picture.
        QTest::newRow("trickles for too long")
            << QByteArray("size=100000&trickle-ms=100") << int(TransferOutcome::TimedOut);
    }
    void ceilingsPerPicture() {
        QFETCH(QByteArray, query);
        QFETCH(int, outcome);
        static int round = 0;
        const QByteArray name = "ceiling" + QByteArray::number(++round);
        TransferOptions o = quickOptions();
        o.maxBytes = 100000;
        o.maxTime = 3s;
        QTemporaryDir dir;
        const TransferResult r =
            downloadToFile(m_server.url("/pic/" + name + "?" + query), dir.filePath("1.jpg"), o);
        QCOMPARE(int(r.outcome), outcome);
        const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left, r.outcome == TransferOutcome::Saved ? QStringList{"1.jpg"} : QStringList());
        if (r.outcome == TransferOutcome::Saved)
            QVERIFY(readFile(dir.filePath("1.jpg")) == testPictureBytes(100000, name));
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

    // Bytes past an answer's Content-Length corrupt its connection; the next picture asked on
    // that connection must still be saved whole. One connection in all, so the next picture
    // comes on the same one unless it was closed. Whether libcurl reads the excess with the body
    // (and closes the connection) or leaves it on the connection (and the next answer begins
    // with it) depends on when the bytes arrive; only the third case is certain to meet it.
    void overrunDoesNotSpoilTheNextPicture_data() {
        QTest::addColumn<QByteArray>("overrun");
        QTest::addColumn<int>("pauseMs");      // between the overrun picture and asking the next
        QTest::addColumn<bool>("surelyMetIt"); // the next request surely went out on the corrupted connection
        QTest::newRow("excess with the body") << QByteArray("extra=3000") << 0 << false;
        QTest::newRow("excess late, waiting when the next is asked")
            << QByteArray("extra=3000&extra-after-ms=100") << 500 << false;
        // The leftover waits for the next request on the same connection, so that answer
        // surely begins with it.
        QTest::newRow("excess late, after the next is asked")
            << QByteArray("extra=3000&extra-when-asked=1") << 0 << true;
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
        const int leftoversBefore = m_server.leftoversBeforeAnswers();
        transfers.start(1, m_server.url("/pic/" + first + "?size=5000&" + overrun), dir.filePath("1.jpg"));
        QCOMPARE(result().outcome, TransferOutcome::Saved);
        QThread::msleep(pauseMs);
        transfers.start(2, m_server.url("/pic/" + next + "?size=7000"), dir.filePath("2.jpg"));
        const TransferResult second = result();
        QCOMPARE(second.outcome, TransferOutcome::Saved);
        // Asked again from the start, the picture is hashed from its start.
        QCOMPARE(second.sha256, sha256Of(testPictureBytes(7000, next)));
        QVERIFY(readFile(dir.filePath("1.jpg")) == testPictureBytes(5000, first));
        QVERIFY(readFile(dir.filePath("2.jpg")) == testPictureBytes(7000, next));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"1.jpg", "2.jpg"}));
        // Met: asked on the poisoned connection, then once more on a fresh one.
        const int asked = m_server.requestsFor("/pic/" + next);
        if (surelyMetIt) {
            QCOMPARE(m_server.leftoversBeforeAnswers() - leftoversBefore, 1);
            QCOMPARE(asked, 2);
        } else {
            QVERIFY2(asked == 1 || asked == 2, qPrintable(QString::number(asked)));
        }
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

    // The library's default socket options would let a second server share the port silently.
    void secondServerOnATakenPortFails() {
        PictureServer::Options options;
        options.port = m_server.port();
        PictureServer second(options);
        QString error;
        QVERIFY(!second.start(&error));
        QCOMPARE(error, QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                            .arg(QString::number(m_server.port()),
                                 QString::fromLocal8Bit(std::strerror(EADDRINUSE))));
        // Every request still reaches the first.
        QTemporaryDir dir;
        for (int i = 0; i < 6; ++i)
            QCOMPARE(
                downloadToFile(m_server.url("/pic/taken?size=100"), dir.filePath(QString::number(i))).outcome,
                TransferOutcome::Saved);
        QCOMPARE(m_server.requestsFor("/pic/taken"), 6);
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
        while (temporaryFilesIn(dir.path()).size() < 2 && clock.elapsed() < 30000)
            QVERIFY(transfers.wait(50ms).empty());
        QCOMPARE(temporaryFilesIn(dir.path()).size(), 2);
        QVERIFY(!files().contains("1.jpg") && !files().contains("2.jpg"));
        transfers.abortAll();
        QCOMPARE(transfers.running(), size_t(0));
        QCOMPARE(temporaryFilesIn(dir.path()), QStringList());
        QCOMPARE(files(), QStringList());
    }

    // wakeup() from another thread ends a wait in progress, and one asked before any transfer
    // (before libcurl is started) ends the first wait at once. Nothing else could end those waits
    // early: no transfer at all, or one whose answer is held, with no speed check to time.
    void wakeupEndsAWait_data() {
        QTest::addColumn<bool>("beforeAnyTransfer");
        QTest::newRow("during a wait, from another thread") << false;
        QTest::newRow("before any transfer") << true;
    }
    void wakeupEndsAWait() {
        QFETCH(bool, beforeAnyTransfer);
        QTemporaryDir dir;
        TransferOptions options = quickOptions();
        options.lowSpeedLimit = 0;
        HttpTransfers transfers(options);
        QElapsedTimer clock;
        clock.start();
        if (beforeAnyTransfer) {
            transfers.wakeup();
            QVERIFY(transfers.wait(120s).empty());
        } else {
            m_server.hold("/pic/woken");
            transfers.start(1, m_server.url("/pic/woken?size=1000"), dir.filePath("1.jpg"));
            std::atomic<bool> woken = false;
            std::thread waker([&] {
                std::this_thread::sleep_for(200ms);
                woken = true;
                transfers.wakeup();
            });
            // Until a wait ends after the wakeup; the connection's own events end the first ones.
            for (bool after = false; !after;) {
                after = woken;
                QVERIFY(transfers.wait(120s).empty());
            }
            waker.join();
            m_server.release();
        }
        QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
        if (beforeAnyTransfer)
            transfers.start(1, m_server.url("/pic/woken-later?size=1000"), dir.filePath("1.jpg"));
        const std::vector<TransferResult> results = allResults(transfers);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].outcome, TransferOutcome::Saved);
        QCOMPARE(QFileInfo(dir.filePath("1.jpg")).size(), 1000);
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

    // Which rule a host gets, what it sends as Referer, and which proxy a request goes through.
    void requestRules() {
        auto rule = [](const char *pattern) {
            HostRule r;
            r.pattern = QString::fromLatin1(pattern);
            return r;
        };
        const std::vector<HostRule> rules{rule("*.example.com"), rule("*.cdn.example.com"),
                                          rule("example.com"), rule("img.cdn.example.com")};
        auto chosen = [&](const char *host) {
            const HostRule *r = ruleForHost(rules, QString::fromLatin1(host));
            return r ? r->pattern : QStringLiteral("-");
        };
        QCOMPARE(chosen("example.com"), "example.com");                 // exact, though patterns come first
        QCOMPARE(chosen("www.example.com"), "*.example.com");           // a pattern covers the hosts under it
        QCOMPARE(chosen("a.b.example.com"), "*.example.com");           // at any depth
        QCOMPARE(chosen("x.cdn.example.com"), "*.cdn.example.com");     // the longer pattern
        QCOMPARE(chosen("img.cdn.example.com"), "img.cdn.example.com"); // exact over both
        QCOMPARE(chosen("badexample.com"), "-");                        // not a host under example.com
        QCOMPARE(chosen("example.org"), "-");
        // A rule naming a port applies on that port alone, and over one that does not.
        const std::vector<HostRule> ported{rule("img.example.com"), rule("img.example.com:8080"),
                                           rule("*.example.com:81"), rule("127.0.0.1:18734"),
                                           rule("[::1]:8443")};
        auto on = [&](const char *host, int port) {
            const HostRule *r = ruleForHost(ported, QString::fromLatin1(host), port);
            return r ? r->pattern : QStringLiteral("-");
        };
        QCOMPARE(on("img.example.com", 8080), "img.example.com:8080");
        QCOMPARE(on("img.example.com", 80), "img.example.com");
        QCOMPARE(on("img.example.com", 81), "img.example.com"); // exact over a pattern with the port
        QCOMPARE(on("a.example.com", 81), "*.example.com:81");
        QCOMPARE(on("a.example.com", 80), "-");
        QCOMPARE(on("127.0.0.1", 18734), "127.0.0.1:18734");
        QCOMPARE(on("127.0.0.1", 18735), "-");
        QCOMPARE(on("::1", 8443), "[::1]:8443");
        QCOMPARE(on("img.example.com", 0), "img.example.com"); // no port known: no port rule
        QCOMPARE(portOfUrl("https://a.example/x"), 443);
        QCOMPARE(portOfUrl("http://a.example/x"), 80);
        QCOMPARE(portOfUrl("http://[::1]:8443/x"), 8443);
        QCOMPARE(hostOfUrl("http://WWW.Example.COM./a.jpg"), "www.example.com");
        QCOMPARE(hostOfUrl("http://bücher.example/a.jpg"), "xn--bcher-kva.example");

        QCOMPARE(refererFor({}, "https://img.example.com:443/a/b.jpg?x=1"), "https://img.example.com/");
        QCOMPARE(refererFor({}, "http://user:pw@img.example.com:8080/b.jpg"), "http://img.example.com:8080/");
        QCOMPARE(refererFor({Referer::Kind::None, {}}, "http://img.example.com/b.jpg"), QByteArray());
        QCOMPARE(refererFor({Referer::Kind::Fixed, "https://g.example/p"}, "http://img.example.com/b.jpg"),
                 "https://g.example/p");

        QHash<QByteArray, QByteArray> environment{{"http_proxy", "http://env:1"},
                                                  {"HTTPS_PROXY", "http://envs:2"},
                                                  {"no_proxy", "localhost, .internal.example,10.0.0.0/8"}};
        const Environment env = [&](const char *name) { return environment.value(name); };
        QCOMPARE(proxyFor("http://a.example/x", {}, env), "http://env:1");
        QCOMPARE(proxyFor("https://a.example/x", {}, env), "http://envs:2");
        QCOMPARE(proxyFor("http://localhost/x", {}, env), QByteArray());
        QCOMPARE(proxyFor("http://img.internal.example/x", {}, env), QByteArray()); // under a listed domain
        QCOMPARE(proxyFor("http://internal.example/x", {}, env), QByteArray());     // the domain itself
        QCOMPARE(proxyFor("http://xinternal.example/x", {}, env), "http://env:1");
        QCOMPARE(proxyFor("http://10.1.2.3/x", {}, env), QByteArray()); // inside the range
        QCOMPARE(proxyFor("http://11.1.2.3/x", {}, env), "http://env:1");
        QCOMPARE(proxyFor("http://a.example/x", {"socks5h://s:3", {}}, env),
                 "socks5h://s:3"); // the setting first
        QCOMPARE(proxyFor("http://a.example/x", {"socks5h://s:3", "*"}, env), QByteArray());
        QCOMPARE(proxyFor("http://localhost/x", {"socks5h://s:3", "a.example"}, env), "socks5h://s:3");
        environment = {{"HTTP_PROXY", "http://cgi:1"}, {"ALL_PROXY", "http://all:4"}};
        // HTTP_PROXY in capitals is a CGI request's header, never a proxy.
        QCOMPARE(proxyFor("http://a.example/x", {}, env), "http://all:4");
        environment.clear();
        QCOMPARE(proxyFor("http://a.example/x", {}, env), QByteArray());
        QVERIFY(bypassesProxy("::1", u"[::1]"));
        QVERIFY(bypassesProxy("fd00::5", u"fd00::/8"));
        QVERIFY(!bypassesProxy("fe00::5", u"fd00::/8"));
    }

    // What each request carries, by the common Referer setting and the host's rule, against a
    // server that, like a picture host, answers 403 without the Referer or the cookie it wants.
    // The rules: pics.test exactly, every host under pics.test, and every host under
    // a.pics.test, whose longer pattern wins there.
    void requestHeaders_data() {
        QTest::addColumn<QString>("referer"); // the common setting: origin, none or an address
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("query"); // what the server wants
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QByteArray>("sentReferer"); // "-": none
        QTest::addColumn<QByteArray>("userAgent");
        QTest::addColumn<QByteArray>("token"); // X-Token, "-": none
        QTest::addColumn<QByteArray>("accept");
        QTest::addColumn<QStringList>("cookies"); // sorted
        QTest::addColumn<QString>("detail");      // part of the reason, when it failed before asking
        const QByteArray port = QByteArray::number(m_server.port());
        const int saved = int(TransferOutcome::Saved), http = int(TransferOutcome::HttpError);
        const int unreadable = int(TransferOutcome::CookiesUnreadable);
        const QByteArray gallery = "https://gallery.example/album/1";
        QTest::newRow("origin, no rule")
            << "origin" << QByteArray("other.test") << "need-referer=http://other.test:" + port + "/" << saved
            << "http://other.test:" + port + "/" << QByteArray("Pelix/1.0") << QByteArray("-")
            << QByteArray("image/*") << QStringList() << "";
        QTest::newRow("none, no rule")
            << "none" << QByteArray("other.test") << QByteArray() << saved << QByteArray("-")
            << QByteArray("Pelix/1.0") << QByteArray("-") << QByteArray("image/*") << QStringList() << "";
        QTest::newRow("none, where the host wants one")
            << "none" << QByteArray("other.test") << "need-referer=http://other.test:" + port + "/" << http
            << QByteArray("-") << QByteArray("Pelix/1.0") << QByteArray("-") << QByteArray("image/*")
            << QStringList() << "";
        QTest::newRow("fixed, no rule")
            << "https://ref.example/page" << QByteArray("other.test") << QByteArray() << saved
            << QByteArray("https://ref.example/page") << QByteArray("Pelix/1.0") << QByteArray("-")
            << QByteArray("image/*") << QStringList() << "";
        QTest::newRow("no cookie where the host wants one")
            << "origin" << QByteArray("other.test") << QByteArray("need-cookie=session%3Da1") << http
            << "http://other.test:" + port + "/" << QByteArray("Pelix/1.0") << QByteArray("-")
            << QByteArray("image/*") << QStringList() << "";
        QTest::newRow("exact rule: its Referer, its header and the common ones")
            << "origin" << QByteArray("pics.test") << "need-referer=" + QUrl::toPercentEncoding(gallery)
            << saved << gallery << QByteArray("Pelix/1.0") << QByteArray("exact") << QByteArray("image/*")
            << QStringList() << "";
        QTest::newRow("pattern rule: no Referer, its agent, its cookies")
            << "origin" << QByteArray("a.pics.test") << QByteArray("need-cookie=session%3Da1") << saved
            << QByteArray("-") << QByteArray("Browser/1.0") << QByteArray("star") << QByteArray("image/*")
            << QStringList{"httponly=yes", "pathok=yes", "session=a1"} << "";
        QTest::newRow("the longer pattern wins, the rest is common")
            << "none" << QByteArray("b.a.pics.test") << QByteArray("need-cookie=only%3Db") << saved
            << "http://b.a.pics.test:" + port + "/" << QByteArray("Pelix/1.0") << QByteArray("-")
            << QByteArray("image/webp") << QStringList{"only=b"} << "";
        QTest::newRow("cookie file is a FIFO")
            << "origin" << QByteArray("fifo.test") << QByteArray() << unreadable << QByteArray()
            << QByteArray() << QByteArray() << QByteArray() << QStringList() << "fifo：不是普通文件";
        QTest::newRow("cookie file missing")
            << "origin" << QByteArray("gone.test") << QByteArray() << unreadable << QByteArray()
            << QByteArray() << QByteArray() << QByteArray() << QStringList()
            << "gone.txt：No such file or directory";
        QTest::newRow("cookie file of another form")
            << "origin" << QByteArray("json.test") << QByteArray() << unreadable << QByteArray()
            << QByteArray() << QByteArray() << QByteArray() << QStringList()
            << "export.json：不是 Netscape 格式的 cookies.txt";
    }
    void requestHeaders() {
        QFETCH(QString, referer);
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, query);
        QFETCH(int, outcome);
        QFETCH(QByteArray, sentReferer);
        QFETCH(QByteArray, userAgent);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, accept);
        QFETCH(QStringList, cookies);
        QFETCH(QString, detail);
        TransferOptions o = quickOptions();
        o.referer = referer == u"origin" ? Referer{}
                    : referer == u"none" ? Referer{Referer::Kind::None, {}}
                                         : Referer{Referer::Kind::Fixed, referer.toUtf8()};
        o.headers = {"Accept: image/*"};
        HostRule exact, pattern, longer, fifo, gone, json;
        exact.pattern = "pics.test";
        exact.referer = Referer{Referer::Kind::Fixed, "https://gallery.example/album/1"};
        exact.headers = {"X-Token: exact"};
        pattern.pattern = "*.pics.test";
        pattern.referer = Referer{Referer::Kind::None, {}};
        pattern.userAgent = "Browser/1.0";
        pattern.headers = {"X-Token: star"};
        pattern.cookieFile = m_cookies.filePath("pics.txt");
        longer.pattern = "*.a.pics.test";
        longer.referer = Referer{}; // origin, whatever the common setting
        longer.headers = {"Accept: image/webp"};
        longer.cookieFile = m_cookies.filePath("deeper.txt");
        fifo.pattern = "fifo.test";
        fifo.cookieFile = m_cookies.filePath("fifo");
        gone.pattern = "gone.test";
        gone.cookieFile = m_cookies.filePath("gone.txt");
        json.pattern = "json.test";
        json.cookieFile = m_cookies.filePath("export.json");
        o.hostRules = {exact, pattern, longer, fifo, gone, json};
        o.resolve = testHosts({"other.test", "pics.test", "a.pics.test", "b.a.pics.test", "fifo.test",
                               "gone.test", "json.test"});
        static int round = 0;
        const QByteArray path = "/pic/headers" + QByteArray::number(++round);
        QTemporaryDir dir;
        const TransferResult r =
            downloadToFile(urlAt(host, path + "?size=3000&" + query), dir.filePath("1.jpg"), o);
        QCOMPARE(int(r.outcome), outcome);
        if (r.outcome == TransferOutcome::CookiesUnreadable) {
            QVERIFY2(r.detail.endsWith(detail), qPrintable(r.detail));
            QCOMPARE(m_server.requestsFor(path), 0); // nothing asked without the cookies
            return;
        }
        QCOMPARE(r.httpStatus, outcome == int(TransferOutcome::Saved) ? 200L : 403L);
        auto header = [&](const char *name) { return m_server.lastHeader(path, name).value_or("-"); };
        QCOMPARE(header("Referer"), sentReferer);
        QCOMPARE(header("User-Agent"), userAgent);
        QCOMPARE(header("X-Token"), token);
        QCOMPARE(header("Accept"), accept);
        QStringList sentCookies = QString::fromLatin1(m_server.lastHeader(path, "Cookie").value_or(""))
                                      .split(QStringLiteral("; "), Qt::SkipEmptyParts);
        sentCookies.sort();
        QCOMPARE(sentCookies, cookies);
    }

    // A redirect takes nothing of the first host's rule along: at the new host (another name, or
    // the same name on another port) the new host's rule applies as it would to a first request
    // there — its Referer, headers, cookies and user agent, or with no rule the common ones, the
    // Referer then the new host's origin. On the same host and port, the rule stays. The first
    // host's cookie file holds a cookie for every host under x.test, so a jar that went along
    // would show.
    void redirectsTakeTheNewHostsRule_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("to"); // same host, other host, other port
        QTest::addColumn<bool>("ruled"); // the new host has a rule of its own
        for (int status : {301, 302, 303, 307, 308})
            for (const auto &[to, ruled] : {std::pair{"same host", true},
                                            {"other host", true},
                                            {"other host", false},
                                            {"other port", true},
                                            {"other port", false}})
                QTest::addRow("%d to %s%s", status, to, ruled ? "" : ", no rule there")
                    << status << QString::fromLatin1(to) << ruled;
    }
    void redirectsTakeTheNewHostsRule() {
        QFETCH(int, status);
        QFETCH(QString, to);
        QFETCH(bool, ruled);
        const QByteArray first = QByteArray::number(m_server.port()),
                         second = QByteArray::number(m_other->port());
        const QByteArray host = to == u"other host" ? "b.x.test" : "a.x.test";
        const QByteArray port = to == u"other port" ? second : first;
        TransferOptions o = quickOptions();
        o.resolve = {"a.x.test:" + first + ":127.0.0.1", "b.x.test:" + first + ":127.0.0.1",
                     "a.x.test:" + second + ":127.0.0.1"};
        HostRule a;
        a.pattern = "a.x.test:" + QString::fromLatin1(first);
        a.referer = Referer{Referer::Kind::Fixed, "https://www.a.example/private-album/42"};
        a.headers = {"X-Secret: a"};
        a.userAgent = "A-agent";
        a.cookieFile = m_cookies.filePath("a.txt");
        o.hostRules = {a};
        if (ruled && to != u"same host") {
            HostRule own;
            own.pattern = QString::fromLatin1(host + (to == u"other port" ? ":" + port : ""));
            own.referer = Referer{Referer::Kind::Fixed, "https://own.example/album"};
            own.headers = {"X-Own: " + host + port};
            own.userAgent = "Own-agent";
            own.cookieFile = m_cookies.filePath("own.txt");
            o.hostRules.push_back(own);
        }
        static int round = 0;
        const QByteArray name = "hop" + QByteArray::number(++round), path = "/pic/" + name;
        const QByteArray target = "http://" + host + ':' + port + path + "?size=3000";
        const QByteArray redirect =
            "/redirect?status=" + QByteArray::number(status) + "&to=" + QUrl::toPercentEncoding(target);
        QTemporaryDir dir;
        const TransferResult r =
            downloadToFile("http://a.x.test:" + first + redirect, dir.filePath("1.jpg"), o);
        QCOMPARE(r.outcome, TransferOutcome::Saved);
        QVERIFY(readFile(dir.filePath("1.jpg")) == testPictureBytes(3000, name));

        // The first hop had A's rule.
        auto asked = [&](const QByteArray &onPath, const char *header) {
            return m_server.lastHeader(onPath, header).value_or("-");
        };
        QCOMPARE(asked("/redirect", "X-Secret"), QByteArray("a"));
        QCOMPARE(asked("/redirect", "Cookie"), QByteArray("everywhere=1"));
        const PictureServer &at = to == u"other port" ? *m_other : m_server;
        auto sent = [&](const char *header) { return at.lastHeader(path, header).value_or("-"); };
        if (to == u"same host") {
            QCOMPARE(sent("Referer"), QByteArray("https://www.a.example/private-album/42"));
            QCOMPARE(sent("X-Secret"), QByteArray("a"));
            QCOMPARE(sent("User-Agent"), QByteArray("A-agent"));
            QCOMPARE(sent("Cookie"), QByteArray("everywhere=1"));
        } else if (ruled) {
            QCOMPARE(sent("Referer"), QByteArray("https://own.example/album"));
            QCOMPARE(sent("X-Secret"), QByteArray("-"));
            QCOMPARE(sent("X-Own"), host + port);
            QCOMPARE(sent("User-Agent"), QByteArray("Own-agent"));
            QCOMPARE(sent("Cookie"), QByteArray("own=1; everywhere=own"));
        } else {
            QCOMPARE(sent("Referer"), "http://" + host + ':' + port + '/');
            QCOMPARE(sent("X-Secret"), QByteArray("-"));
            QCOMPARE(sent("User-Agent"), QByteArray("Pelix/1.0"));
            QCOMPARE(sent("Cookie"), QByteArray("-"));
        }
    }

    // The new host's limits hold for pictures that reach it by a redirect, and the first host's
    // place is let go once its answer is read.
    void redirectsKeepTheNewHostsLimits() {
        TransferOptions o = quickOptions();
        o.resolve = testHosts({"from.test", "to.test", "free.test"});
        HostRule from, to;
        from.pattern = "from.test";
        from.maxPerHost = 1;
        to.pattern = "to.test";
        to.maxPerHost = 1;
        o.hostRules = {from, to};
        QTemporaryDir dir;
        HttpTransfers transfers(o);
        // to.test, one at a time (each answer held a while, so that more at once would show).
        for (int i = 0; i < 4; ++i) {
            const QByteArray target =
                urlAt("to.test", "/pic/limited" + QByteArray::number(i) + "?size=2000&delay-ms=150");
            transfers.start(quint64(i), urlAt("from.test", "/redirect?to=" + QUrl::toPercentEncoding(target)),
                            dir.filePath(QString::number(i) + ".jpg"));
        }
        for (const TransferResult &r : allResults(transfers))
            QCOMPARE(r.outcome, TransferOutcome::Saved);
        QCOMPARE(m_server.mostAtOnce("to.test"), 1);

        // free.test without a limit of its own: all four reach it, though from.test takes one at a
        // time, since each lets from.test go as it is redirected. Held there until all have come.
        m_server.hold("/pic/free");
        for (int i = 0; i < 4; ++i) {
            const QByteArray target = urlAt("free.test", "/pic/free" + QByteArray::number(i) + "?size=2000");
            transfers.start(quint64(10 + i),
                            urlAt("from.test", "/redirect?to=" + QUrl::toPercentEncoding(target)),
                            dir.filePath(QString::number(10 + i) + ".jpg"));
        }
        QElapsedTimer clock;
        clock.start();
        auto allArrived = [&] {
            for (int i = 0; i < 4; ++i)
                if (m_server.requestsFor("/pic/free" + QByteArray::number(i)) == 0)
                    return false;
            return true;
        };
        while (!allArrived() && clock.elapsed() < 30000)
            QVERIFY(transfers.wait(100ms).empty());
        m_server.release();
        QVERIFY(allArrived());
        for (const TransferResult &r : allResults(transfers))
            QCOMPARE(r.outcome, TransferOutcome::Saved);
    }

    // An answer that is not the picture is read up to 64 KiB: a short error page keeps its
    // connection for the next picture; a longer one, or one without end, ends the picture at once
    // with its status (never as a time-out), and its connection is dropped.
    void errorPagesAreBounded() {
        TransferOptions o = quickOptions();
        o.maxTime = 10s;
        o.maxConnections = o.maxHostConnections = 1;
        QTemporaryDir dir;
        HttpTransfers transfers(o);
        auto fetch = [&](const QByteArray &query) {
            static int round = 0;
            const int n = ++round;
            transfers.start(quint64(n), m_server.url("/pic/bounded" + QByteArray::number(n) + "?" + query),
                            dir.filePath(QString::number(n) + ".jpg"));
            const std::vector<TransferResult> results = allResults(transfers);
            return results.size() == 1 ? results.front() : TransferResult{};
        };
        const int before = m_server.connectionsSeen();
        for (const QByteArray &query : {QByteArray("status=404&error-bytes=60000"), QByteArray("size=100")}) {
            const TransferResult r = fetch(query);
            QCOMPARE(r.httpStatus, query.startsWith("status") ? 404L : 200L);
        }
        QCOMPARE(m_server.connectionsSeen(), before + 1); // kept
        for (const QByteArray &query :
             {QByteArray("status=404&endless=1"), QByteArray("status=500&error-bytes=70000"),
              QByteArray("status=302&error-bytes=70000")}) {
            const TransferResult r = fetch(query);
            QCOMPARE(r.outcome, TransferOutcome::HttpError);
            QCOMPARE(r.httpStatus, query.mid(7, 3).toLong());
        }
        QCOMPARE(fetch("size=100").outcome, TransferOutcome::Saved);
        QCOMPARE(m_server.connectionsSeen(), before + 4); // a fresh one after each of those
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{"2.jpg", "6.jpg"}));
    }

    // A host's own limit and spacing hold back its own pictures only, in the order they were
    // started; the others go on at the common limit.
    void hostLimitsAndSpacing() {
        TransferOptions o = quickOptions();
        o.maxConnections = 8;
        o.maxHostConnections = 4;
        HostRule slow;
        slow.pattern = "slow.test";
        slow.maxPerHost = 1;
        slow.delay = 600ms;
        o.hostRules = {slow};
        o.resolve = testHosts({"slow.test", "busy.test"});
        HttpTransfers transfers(o);
        QTemporaryDir dir;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i)
            transfers.start(quint64(i),
                            urlAt("slow.test", "/pic/slow" + QByteArray::number(i) + "?size=2000"),
                            dir.filePath(QStringLiteral("s%1.jpg").arg(i)));
        for (int i = 0; i < 6; ++i)
            transfers.start(
                quint64(10 + i),
                urlAt("busy.test", "/pic/busy" + QByteArray::number(i) + "?size=2000&delay-ms=300"),
                dir.filePath(QStringLiteral("b%1.jpg").arg(i)));
        QList<quint64> order;
        qint64 lastSlowEnded = 0;
        for (const TransferResult &r : allResults(transfers)) {
            QCOMPARE(r.outcome, TransferOutcome::Saved);
            order << r.id;
            if (r.id < 10)
                lastSlowEnded = clock.elapsed();
        }
        QCOMPARE(order.size(), 9);
        QCOMPARE(m_server.mostAtOnce("slow.test"), 1);
        QCOMPARE(m_server.mostAtOnce("busy.test"), 4);
        // The third slow picture cannot have started before 2 × 600 ms.
        QVERIFY2(lastSlowEnded >= 1200, qPrintable(QString::number(lastSlowEnded)));
        QList<quint64> slowOrder;
        std::copy_if(order.begin(), order.end(), std::back_inserter(slowOrder),
                     [](quint64 id) { return id < 10; });
        QCOMPARE(slowOrder, (QList<quint64>{0, 1, 2}));
        // Waiting for slow.test kept none of busy.test's pictures behind it.
        QCOMPARE(order.back(), quint64(2));
    }

    // Held to a receiving rate, the transfers together take at least as long as the rate allows,
    // and every picture still arrives whole.
    void pacedPicturesArriveWhole() {
        TransferOptions o = quickOptions();
        o.maxBytesPerSecond = 256 * 1024;
        HttpTransfers transfers(o);
        QTemporaryDir dir;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 4; ++i)
            transfers.start(quint64(i), m_server.url("/pic/paced" + QByteArray::number(i) + "?size=98304"),
                            dir.filePath(QStringLiteral("%1.jpg").arg(i)));
        const std::vector<TransferResult> results = allResults(transfers);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(results.size(), size_t(4));
        for (const TransferResult &r : results)
            QCOMPARE(r.outcome, TransferOutcome::Saved);
        for (int i = 0; i < 4; ++i)
            QVERIFY(readFile(dir.filePath(QStringLiteral("%1.jpg").arg(i))) ==
                    testPictureBytes(98304, "paced" + QByteArray::number(i)));
        // 384 KiB at 256 KiB/s, less the 32 KiB that may be taken at once and one read beyond.
        QVERIFY2(elapsed >= 1200, qPrintable(QString::number(elapsed)));
    }

    // Through a real proxy (tinyproxy), chosen by the setting or the environment, and around it
    // for the hosts in the no-proxy list. The picture server wants a Via header, which only a
    // proxy adds, on http; an https tunnel shows in the proxy's log.
    void proxies_data() {
        QTest::addColumn<QByteArray>("proxy"); // the setting; {proxy}, {auth}, {nocreds} are tinyproxies
        QTest::addColumn<QByteArray>("noProxy");
        QTest::addColumn<QByteArray>("environment"); // "name=value name=value"
        QTest::addColumn<bool>("https");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("throughProxy");
        const int saved = int(TransferOutcome::Saved), failed = int(TransferOutcome::ProxyFailed);
        const QByteArray none;
        QTest::newRow("http through the proxy")
            << QByteArray("{proxy}") << none << none << false << saved << true;
        QTest::newRow("https through the proxy")
            << QByteArray("{proxy}") << none << none << true << saved << true;
        QTest::newRow("user and password") << QByteArray("{auth}") << none << none << false << saved << true;
        QTest::newRow("user and password, https")
            << QByteArray("{auth}") << none << none << true << saved << true;
        QTest::newRow("no password where asked: 407")
            << QByteArray("{nocreds}") << none << none << false << failed << true;
        QTest::newRow("no password for the tunnel")
            << QByteArray("{nocreds}") << none << none << true << failed << true;
        QTest::newRow("proxy not listening")
            << QByteArray("http://127.0.0.1:9") << none << none << false << failed << true;
        QTest::newRow("socks proxy not listening")
            << QByteArray("socks5h://127.0.0.1:9") << none << none << true << failed << true;
        QTest::newRow("from http_proxy")
            << none << none << QByteArray("http_proxy={proxy}") << false << saved << true;
        QTest::newRow("from https_proxy")
            << none << none << QByteArray("https_proxy={proxy}") << true << saved << true;
        QTest::newRow("https_proxy is not for http")
            << none << none << QByteArray("https_proxy=http://127.0.0.1:9") << false << saved << false;
        QTest::newRow("no_proxy") << none << none
                                  << QByteArray("all_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1") << false
                                  << saved << false;
        QTest::newRow("noProxy setting before the environment")
            << QByteArray("{proxy}") << QByteArray("localhost 127.0.0.0/8")
            << QByteArray("no_proxy=example.org") << false << saved << false;
        QTest::newRow("the setting before the environment")
            << QByteArray("{proxy}") << none << QByteArray("http_proxy=http://127.0.0.1:9") << false << saved
            << true;
    }
    void proxies() {
        QFETCH(QByteArray, proxy);
        QFETCH(QByteArray, noProxy);
        QFETCH(QByteArray, environment);
        QFETCH(bool, https);
        QFETCH(int, outcome);
        QFETCH(bool, throughProxy);
        if (!m_proxy) {
            QString error;
            m_proxy = std::make_unique<TinyProxy>();
            QVERIFY2(m_proxy->start(&error), qPrintable(error));
            m_authProxy = std::make_unique<TinyProxy>("BasicAuth pelix s3cret\n");
            QVERIFY2(m_authProxy->start(&error), qPrintable(error));
        }
        auto real = [&](QByteArray text) {
            return text.replace("{proxy}", m_proxy->url())
                .replace("{auth}", m_authProxy->url("pelix", "s3cret"))
                .replace("{nocreds}", m_authProxy->url());
        };
        const char *variables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                   "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
        QHash<QByteArray, QByteArray> saved;
        for (const char *name : variables) {
            saved.insert(name, qgetenv(name));
            qunsetenv(name);
        }
        for (const QByteArray &pair : environment.split(' '))
            if (const qsizetype equals = pair.indexOf('='); equals > 0)
                qputenv(pair.left(equals).constData(), real(pair.mid(equals + 1)));
        TransferOptions o = quickOptions();
        o.proxy = {real(proxy), noProxy};
        o.caFile = m_tls.filePath("server.pem");
        static int round = 0;
        const QByteArray path = "/pic/proxied" + QByteArray::number(++round);
        QTemporaryDir dir;
        // Made while the variables are set: it takes them then.
        HttpTransfers transfers(o);
        for (const char *name : variables)
            saved.value(name).isNull() ? qunsetenv(name) : qputenv(name, saved.value(name));
        const PictureServer &server = https ? *m_httpsServer : m_server;
        const qsizetype logged = m_proxy->log().size(), loggedAuth = m_authProxy->log().size();
        transfers.start(1, server.url(path + "?size=5000" + (https || !throughProxy ? "" : "&need-via=1")),
                        dir.filePath("1.jpg"));
        const std::vector<TransferResult> results = allResults(transfers);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(int(results[0].outcome), outcome);
        if (outcome != int(TransferOutcome::Saved)) {
            QCOMPARE(server.requestsFor(path), 0);
            return;
        }
        QVERIFY(readFile(dir.filePath("1.jpg")) == testPictureBytes(5000, path.mid(5)));
        if (https) {
            const QByteArray tunnel = "CONNECT 127.0.0.1:" + QByteArray::number(server.port());
            QTRY_VERIFY(m_proxy->log().mid(logged).contains(tunnel) ||
                        m_authProxy->log().mid(loggedAuth).contains(tunnel));
        } else {
            QCOMPARE(server.lastHeader(path, "Via").has_value(), throughProxy);
        }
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
