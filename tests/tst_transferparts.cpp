#include <sys/resource.h>

#include <cerrno>
#include <csignal>

#include <QCryptographicHash>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include "platform/bodywriter.h"
#include "platform/hostgate.h"
#include "platform/partialfile.h"
#include "platform/receivepacer.h"
#include "platform/transferoutcome.h"
#include "tests/support/testfiles.h"

using namespace std::chrono_literals;

static QByteArray sha256Of(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The parts of the transfers that decide without a network: the receive pacer and the host gate
// on a clock the test moves, what a finished transfer's facts mean, and the temporary file.
class TestTransferParts : public QObject {
    Q_OBJECT

private slots:
    // The bucket starts empty, fills at the rate up to the burst, and may go below zero once.
    void pacerHoldsTheRate() {
        const ReceivePacer::Clock::time_point t0{};
        ReceivePacer pacer(1000, 500, t0);
        QVERIFY(pacer.limited());
        QVERIFY(!pacer.take(100, t0));
        QCOMPARE(pacer.untilAvailable(), 1ms);
        QVERIFY(pacer.take(100, t0 + 1ms)); // one byte there: the 100 are taken, 99 beyond the budget
        QVERIFY(!pacer.take(1, t0 + 1ms));
        QCOMPARE(pacer.untilAvailable(), 100ms);
        QVERIFY(!pacer.hasBytes(t0 + 100ms));
        QVERIFY(pacer.hasBytes(t0 + 101ms));
        // Long idle: no more than the burst at once.
        QVERIFY(pacer.take(500, t0 + 10s));
        QVERIFY(!pacer.take(1, t0 + 10s));

        // Pieces of 64 bytes taken whenever the bucket allows, a millisecond apart, for ten
        // seconds: the rate's bytes and the burst, give or take one piece.
        ReceivePacer steady(1000, 500, t0);
        qint64 taken = 0;
        for (auto now = t0; now < t0 + 10s; now += 1ms)
            while (steady.take(64, now))
                taken += 64;
        QVERIFY2(taken >= 10000 - 64 && taken <= 10000 + 64, qPrintable(QString::number(taken)));

        ReceivePacer unlimited;
        QVERIFY(!unlimited.limited());
        QVERIFY(unlimited.take(size_t(1) << 30, t0));
        QVERIFY(unlimited.hasBytes(t0));
    }

    // At most maxPerHost at once per host, each start `delay` after the previous start to the
    // same host; hosts apart from one another.
    void hostGateSpacesAndLimits() {
        const HostGate::Clock::time_point t0{};
        HostGate gate;
        HostPolicy limited;
        limited.maxPerHost = 2;
        limited.delay = 100ms;
        HostPolicy free;
        free.maxPerHost = 8;
        gate.setPolicy("a", limited);
        gate.setPolicy("b", free);
        QVERIFY(gate.knows("a") && !gate.knows("c"));

        QVERIFY(gate.mayStart("a", t0));
        gate.started("a", t0);
        QVERIFY(!gate.mayStart("a", t0 + 99ms));
        QCOMPARE(gate.untilFree("a", t0 + 40ms, 1s), 60ms);
        QVERIFY(gate.mayStart("b", t0)); // another host waits for nothing
        gate.started("a", t0 + 100ms);
        // Two running: only an ending frees it, however long one waits.
        QVERIFY(!gate.mayStart("a", t0 + 10s));
        QCOMPARE(gate.untilFree("a", t0 + 10s, 1s), 1s);
        gate.ended("a");
        QVERIFY(gate.mayStart("a", t0 + 10s));
        QCOMPARE(gate.untilFree("a", t0 + 10s, 1s), 0ms);
        gate.started("a", t0 + 10s);
        gate.endAll();
        QVERIFY(!gate.mayStart("a", t0 + 10s + 50ms)); // the spacing stays
        QVERIFY(gate.mayStart("a", t0 + 10s + 100ms));
    }

    // What libcurl's code, the statuses and the transfer's own checks make of a transfer.
    void outcomeOfAFinishedTransfer() {
        using O = TransferOutcome;
        struct Row {
            const char *name;
            FinishedTransfer facts;
            O outcome;
            QString detail; // the whole detail; empty: libcurl's words are kept
        };
        auto facts = [](int code, long status, qint64 bytes = 0) {
            FinishedTransfer f;
            f.curlCode = code;
            f.httpStatus = status;
            f.bytes = bytes;
            return f;
        };
        auto with = [](FinishedTransfer f, auto change) {
            change(f);
            return f;
        };
        const Row rows[] = {
            {"picture", facts(CURLE_OK, 200, 10), O::Saved, {}},
            {"announced length met",
             with(facts(CURLE_OK, 200, 10), [](auto &f) { f.announced = 10; }),
             O::Saved,
             {}},
            {"short of the announced length",
             with(facts(CURLE_OK, 200, 9), [](auto &f) { f.announced = 10; }),
             O::Truncated,
             {}},
            {"empty body", facts(CURLE_OK, 200), O::NotAPicture, "empty body"},
            {"404", facts(CURLE_OK, 404), O::HttpError, {}},
            {"redirect not followed", facts(CURLE_OK, 302), O::HttpError, {}},
            {"no host", facts(CURLE_COULDNT_RESOLVE_HOST, 0), O::Unreachable, {}},
            {"no proxy host", facts(CURLE_COULDNT_RESOLVE_PROXY, 0), O::ProxyFailed, {}},
            {"refused", facts(CURLE_COULDNT_CONNECT, 0), O::Unreachable, {}},
            {"proxy refused",
             with(facts(CURLE_COULDNT_CONNECT, 0), [](auto &f) { f.proxied = true; }),
             O::ProxyFailed,
             {}},
            {"proxy's 407", with(facts(CURLE_OK, 407), [](auto &f) { f.proxied = true; }), O::ProxyFailed,
             "the proxy answered HTTP 407"},
            {"407 from the server itself", facts(CURLE_OK, 407), O::HttpError, {}},
            {"tunnel refused",
             with(facts(CURLE_RECV_ERROR, 0),
                  [](auto &f) {
                      f.proxied = true;
                      f.tunnelStatus = 502;
                  }),
             O::ProxyFailed, "the proxy answered HTTP 502"},
            {"SOCKS: server unreachable",
             with(facts(CURLE_PROXY, 0), [](auto &f) { f.proxyError = CURLPX_REPLY_CONNECTION_REFUSED; }),
             O::Unreachable,
             {}},
            {"SOCKS: proxy's own failure",
             with(facts(CURLE_PROXY, 0), [](auto &f) { f.proxyError = CURLPX_BAD_VERSION; }),
             O::ProxyFailed,
             {}},
            {"timed out, connected",
             with(facts(CURLE_OPERATION_TIMEDOUT, 200), [](auto &f) { f.connected = true; }),
             O::TimedOut,
             {}},
            {"timed out connecting", facts(CURLE_OPERATION_TIMEDOUT, 0), O::Unreachable, {}},
            {"timed out connecting to the proxy",
             with(facts(CURLE_OPERATION_TIMEDOUT, 0), [](auto &f) { f.proxied = true; }),
             O::ProxyFailed,
             {}},
            {"cut short", facts(CURLE_PARTIAL_FILE, 200, 5), O::Truncated, {}},
            {"not http", facts(CURLE_UNSUPPORTED_PROTOCOL, 0), O::Refused, {}},
            {"garbage from a server",
             with(facts(CURLE_UNSUPPORTED_PROTOCOL, 0), [](auto &f) { f.serverAnswered = true; }),
             O::ConnectionLost,
             {}},
            {"malformed", facts(CURLE_URL_MALFORMAT, 0), O::Refused, {}},
            {"too many redirects", facts(CURLE_TOO_MANY_REDIRECTS, 302), O::Refused, {}},
            {"untrusted", facts(CURLE_PEER_FAILED_VERIFICATION, 0), O::Untrusted, {}},
            {"no caFile, bad store", facts(CURLE_SSL_CACERT_BADFILE, 0), O::Untrusted, {}},
            {"caFile without a certificate",
             with(facts(CURLE_SSL_CACERT_BADFILE, 0), [](auto &f) { f.caFile = "/ca.pem"; }), O::Untrusted,
             "caFile /ca.pem 中没有 PEM 格式的证书"},
            {"caFile unreadable",
             with(facts(CURLE_SSL_CACERT_BADFILE, 0),
                  [](auto &f) {
                      f.caFile = "/ca.pem";
                      f.caProblem = "caFile /ca.pem 不是普通文件";
                  }),
             O::Untrusted, "caFile /ca.pem 不是普通文件"},
            {"too large, announced", facts(CURLE_FILESIZE_EXCEEDED, 200), O::TooLarge, {}},
            {"HTML page",
             with(facts(CURLE_WRITE_ERROR, 200), [](auto &f) { f.rejectedAs = O::NotAPicture; }),
             O::NotAPicture,
             {}},
            {"disk full", with(facts(CURLE_WRITE_ERROR, 200, 4), [](auto &f) { f.writeError = ENOSPC; }),
             O::WriteFailed, QString::fromLocal8Bit(strerror(ENOSPC))},
            {"reset", facts(CURLE_RECV_ERROR, 0), O::ConnectionLost, {}},
        };
        for (const Row &row : rows) {
            const TransferEnding ending = endingOf(row.facts);
            QVERIFY2(ending.outcome == row.outcome,
                     qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(row.name),
                                                             QString::number(int(ending.outcome)))));
            QVERIFY2(ending.detail == row.detail,
                     qPrintable(QStringLiteral("%1: %2").arg(row.name, ending.detail)));
            QCOMPARE(ending.systemError, row.outcome == O::WriteFailed ? ENOSPC : 0);
        }
    }

    // Only a committed body is at the target's name; a dropped one, or one that cannot be put in
    // place, leaves nothing, and the digest is of exactly the bytes written since the last start.
    // A file already at the target is replaced whole. Both with a file that has no name until it
    // is put in place, and, as on a file system without those, with a named temporary file; each
    // written at once, and on a BodyWriter's thread, once the bytes have settled.
    void partialFileLeavesOnlyWholePictures_data() {
        QTest::addColumn<bool>("unnamed");
        QTest::addColumn<bool>("writer");
        QTest::newRow("unnamed until whole, written at once") << true << false;
        QTest::newRow("unnamed until whole, through a writer") << true << true;
        QTest::newRow("named temporary file, written at once") << false << false;
        QTest::newRow("named temporary file, through a writer") << false << true;
    }
    void partialFileLeavesOnlyWholePictures() {
        QFETCH(bool, unnamed);
        QFETCH(bool, writer);
        WholeFile::setUnnamedFiles(unnamed);
        const auto restore = qScopeGuard([] { WholeFile::setUnnamedFiles(true); });
        BodyWriter bodies;
        BodyWriter *through = writer ? &bodies : nullptr;
        QTemporaryDir dir;
        const QByteArray target = QFile::encodeName(dir.filePath("1.jpg"));
        {
            PartialFile file(nullptr, target, true, through);
            QCOMPARE(file.write("abandoned", 9), 0);
            QCOMPARE(file.settle(), 0);
            const QStringList writing = temporaryFilesIn(dir.path());
            QCOMPARE(writing.size(), 1);
            QVERIFY2(writing.first().startsWith(unnamed ? "#" : "1.jpg.part-"), qPrintable(writing.first()));
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), unnamed ? 0 : 1);
            file.drop();
            QCOMPARE(temporaryFilesIn(dir.path()), QStringList());
            QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
            QCOMPARE(file.write("ab", 2), 0);
            QCOMPARE(file.write("c", 1), 0);
            QCOMPARE(file.bytes(), 3);
            QCOMPARE(file.digest(),
                     QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
            QCOMPARE(file.commit(), 0);
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"1.jpg"});
        QCOMPARE(readFile(dir.filePath("1.jpg")), QByteArray("abc"));
        {
            PartialFile again(nullptr, target, false, through);
            QCOMPARE(again.write("defg", 4), 0);
            QCOMPARE(readFile(dir.filePath("1.jpg")), QByteArray("abc"));
            QCOMPARE(again.commit(), 0);
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"1.jpg"});
        QCOMPARE(readFile(dir.filePath("1.jpg")), QByteArray("defg"));

        QVERIFY(QDir(dir.path()).mkdir("taken"));
        QVERIFY(writeFile(dir.filePath("taken/inside")));
        {
            PartialFile file(nullptr, QFile::encodeName(dir.filePath("taken")), false, through);
            QCOMPARE(file.write("x", 1), 0);
            QVERIFY(file.digest().isEmpty());
            QCOMPARE(file.commit(), EISDIR);
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"1.jpg"});
        {
            PartialFile forgotten(nullptr, target + "-2", true, through);
            QCOMPARE(forgotten.write("y", 1), 0);
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"1.jpg"});
        QCOMPARE(temporaryFilesIn(dir.path()), QStringList());

        // Many chunks, as a large picture arrives: the file holds them in order.
        QByteArray whole;
        {
            PartialFile file(nullptr, QFile::encodeName(dir.filePath("2.jpg")), true, through);
            for (int i = 0; i < 2000; ++i) {
                const QByteArray chunk(1 + i % 97, char('a' + i % 26));
                whole += chunk;
                QCOMPARE(file.write(chunk.constData(), size_t(chunk.size())), 0);
            }
            QCOMPARE(file.digest(), sha256Of(whole));
            QCOMPARE(file.commit(), 0);
        }
        QCOMPARE(readFile(dir.filePath("2.jpg")), whole);
    }

    // A write that fails fails the file: written at once, write() says so; through a writer, the
    // next write() or settle() does. Committing it then fails the same way and leaves nothing.
    void failedWriteFailsTheFile_data() {
        QTest::addColumn<bool>("writer");
        QTest::newRow("written at once") << false;
        QTest::newRow("through a writer") << true;
    }
    void failedWriteFailsTheFile() {
        QFETCH(bool, writer);
        BodyWriter bodies;
        QTemporaryDir dir;
        // No file of this process may grow past 1,000 bytes meanwhile.
        rlimit before{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto signalBefore = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 1000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        auto restore = qScopeGuard([&] {
            setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, signalBefore);
        });
        PartialFile file(nullptr, QFile::encodeName(dir.filePath("1.jpg")), true, writer ? &bodies : nullptr);
        const QByteArray chunk(600, 'x');
        QCOMPARE(file.write(chunk.constData(), 600), 0);
        if (writer) {
            QCOMPARE(file.write(chunk.constData(), 600), 0); // handed over; it fails on the writer
            QCOMPARE(file.settle(), EFBIG);
        }
        QCOMPARE(file.write(chunk.constData(), 600), EFBIG);
        QCOMPARE(file.commit(), EFBIG);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestTransferParts)
#include "tst_transferparts.moc"
