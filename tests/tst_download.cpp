/*
 * Runs whole download runs against a local HTTP server and checks three things afterwards: the
 * files on disk, the signals heard, and the requests the server counted. A test builds a list of
 * picture URLs whose query strings tell the server how to misbehave, hands them to a DownloadRun
 * through a lookup by gallery title, and either lets it run to the end or drives start and stop
 * itself. The signals are gathered in a Story whose log keeps their order, so tests can check
 * sequence as well as totals. The pool and the server are shared by all tests, while work folders
 * are temporary and belong to one test. Expected file contents are recomputed from a picture's
 * size and name rather than stored.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "catalogue/catalogue.h"
#include "download/downloadrun.h"
#include "platform/workerpool.h"
#include "tests/support/downloadstory.h"
#include "tests/support/testfiles.h"
#include "tests/support/testpictures.h"
#include "tools/pictureserver.h"
#include "tools/testcertificate.h"

using namespace std::chrono_literals;

// Qt Test calls the private slots one by one on a single object, so the pool and the server live
// through the whole sequence. A test that leaves a job in the pool would disturb later ones that
// compare m_pool.running() with exact numbers, which is why the tests that destroy a run early
// wait for the count to return to 0.
class TestDownload : public QObject {
    Q_OBJECT

    QTemporaryDir m_user;
    // Declared before the server, so it is destroyed after it. Runs borrow this pool, and a job
    // can still be in it after its DownloadRun object is gone.
    WorkerPool m_pool;
    // Counts requests by path, without the query. The tests rely on those counts to tell a retry,
    // or a picture that was not asked for, from one that merely failed.
    PictureServer m_server;

    // A picture of its own on the test server, with the given misbehaviour.
    UniquePictures picture{m_server, "t"};

    // Finds the run folder by looking at the disk, independently of what the summary says. A null
    // string means there was no folder or more than one, so callers check for emptiness before
    // using the path.
    static QString onlyRunFolder(const QString &work) {
        const QStringList runs = QDir(work + "/CaChe").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return runs.size() == 1 ? work + "/CaChe/" + runs[0] : QString();
    }

private slots:
    // Qt Test runs this first and skips the tests if it fails. The user's files are redirected
    // before anything else happens, so that no run touches the real ones.
    void initTestCase() {
        keepUserFilesIn(m_user.path());
        QVERIFY(m_server.start());
    }

    // One gallery, its pictures described by tokens; what ends on disk, the statuses the row
    // goes through and where the bar stops.
    void galleryStories_data() {
        // One token for each picture, in list order; galleryStories() turns it into a URL. The
        // position counts for the file name: the picture at index 2 is saved as 3.jpg even if
        // those before it failed.
        QTest::addColumn<QStringList>("pictures");
        // The exact contents of the gallery folder in name order, hidden entries included, so a
        // leftover partial file fails the row as well.
        QTest::addColumn<QStringList>("files");
        // The number after the tick counts from 0, so three saved pictures end at "√ 2". A failure
        // is final for the row's text: pictures saved after it add no further status.
        QTest::addColumn<QStringList>("statuses");
        // Where the bar stops, which is not always its maximum. A refused connection does not move
        // it, while an HTTP error, a cut answer or an unusable URL does.
        QTest::addColumn<int>("barValue");
        QTest::newRow("three pictures saved")
            << QStringList{"ok", "ok", "ok"} << QStringList{"1.jpg", "2.jpg", "3.jpg"}
            << QStringList{" - ", "√ 0", "√ 1", "√ 2"} << 3;
        // The third picture is saved but adds no "√ 2", because the row already shows the failure.
        // The bar ends at 2 of 3, the refused connection being the one not counted.
        QTest::newRow("second unreachable")
            << QStringList{"ok", "closed", "ok"} << QStringList{"1.jpg", "3.jpg"}
            << QStringList{" - ", "√ 0", "失败"} << 2;
        QTest::newRow("last unreachable")
            << QStringList{"ok", "ok", "closed"} << QStringList{"1.jpg", "2.jpg"}
            << QStringList{" - ", "√ 0", "√ 1", "失败"} << 2;
        // Both failures move the bar here, so it reaches 3 although only one file exists.
        QTest::newRow("404 and cut short leave no file")
            << QStringList{"404", "cut", "ok"} << QStringList{"3.jpg"} << QStringList{" - ", "失败"} << 3;
        QTest::newRow("HTML page and empty body are not pictures")
            << QStringList{"ok", "html", "empty body"} << QStringList{"1.jpg"}
            << QStringList{" - ", "√ 0", "失败"} << 3;
        // The first redirect leads to a picture on the same server and is saved under the position
        // of the redirecting URL, 1.jpg. The other two fail but still count for the bar.
        QTest::newRow("redirects: to http followed, to file:// and in a loop refused")
            << QStringList{"redirect", "redirect file", "loop"} << QStringList{"1.jpg"}
            << QStringList{" - ", "√ 0", "失败"} << 3;
        // The surplus comes either with the picture or 100 ms later. Neither case may lengthen the
        // file or spoil the transfers that follow, hence the two ordinary pictures at the end.
        QTest::newRow("more than announced: the announced bytes are the picture")
            << QStringList{"extra", "extra late", "ok", "ok"}
            << QStringList{"1.jpg", "2.jpg", "3.jpg", "4.jpg"}
            << QStringList{" - ", "√ 0", "√ 1", "√ 2", "√ 3"} << 4;
        // Four bad entries come before the good one, so the single file is 5.jpg and the row never
        // shows a tick.
        QTest::newRow("NULL, empty and unusable URLs fail, the run goes on")
            << QStringList{"NULL", "", "ftp", "nonsense", "ok"} << QStringList{"5.jpg"}
            << QStringList{" - ", "失败"} << 5;
    }
    // Builds the URLs and the expected bytes side by side from the tokens, runs one gallery to its
    // end, then compares signals, disk and summary with the data row.
    void galleryStories() {
        QFETCH(QStringList, pictures);
        QFETCH(QStringList, files);
        QFETCH(QStringList, statuses);
        QFETCH(int, barValue);
        Urls urls;
        // Filled only for tokens that end in a saved file. The key uses the same 1-based numbering
        // as the run's own file names.
        QHash<QString, QByteArray> expected; // file → bytes
        for (int p = 0; p < pictures.size(); ++p) {
            const QString &token = pictures[p];
            const QString file = QString::number(p + 1) + ".jpg";
            QByteArray name;
            if (token == "ok") {
                // The size depends on the position, 3000 bytes for the first picture and 4000 for
                // the second, so files swapped between positions would differ in length as well as
                // in content.
                urls.push_back(picture("size=" + QByteArray::number(3000 + p * 1000), &name));
                expected[file] = testPictureBytes(3000 + p * 1000, name);
            } else if (token.startsWith("extra")) {
                // The answer announces 6000 bytes and sends 2000 more. The expected file is the
                // first 6000 only.
                const QByteArray late = token == "extra late" ? "&extra-after-ms=100" : "";
                urls.push_back(picture("size=6000&extra=2000" + late, &name));
                expected[file] = testPictureBytes(6000, name);
            } else if (token == "closed") {
                // A loopback port where no server is expected to listen, so the connection is
                // refused at once and the test needs no outside network.
                urls.push_back(QStringLiteral("http://127.0.0.1:9/pic/gone.jpg"));
            } else if (token == "404") {
                urls.push_back(picture("status=404"));
            } else if (token == "cut") {
                urls.push_back(picture("size=50000&cut=20000"));
            } else if (token == "html") {
                urls.push_back(picture("html=1"));
            } else if (token == "empty body") {
                urls.push_back(picture("size=0"));
            } else if (token == "redirect") {
                const QString target = picture("size=4444", &name);
                // The target is percent-encoded because it has a query of its own. Left as it is,
                // its "?" and "&" would be read as parts of the redirect's query. The expected
                // bytes belong to the target's name, not to the redirect.
                urls.push_back(
                    QString::fromLatin1(m_server.url("/redirect?to=" + QUrl::toPercentEncoding(target))));
                expected[file] = testPictureBytes(4444, name);
            } else if (token == "redirect file") {
                urls.push_back(
                    QString::fromLatin1(m_server.url("/redirect?to=file%3A%2F%2F%2Fetc%2Fhostname")));
            } else if (token == "loop") {
                urls.push_back(QString::fromLatin1(m_server.url("/loop/1000")));
            } else if (token == "NULL") {
                // No value at all, which is distinct from a URL with unusable text.
                urls.push_back(std::nullopt);
            } else if (token == "ftp") {
                urls.push_back(QStringLiteral("ftp://127.0.0.1/pic/x.jpg"));
            } else if (token == "nonsense") {
                urls.push_back(QStringLiteral("http//not a url"));
            } else {
                // A token that no branch knows is used as the URL itself.
                urls.push_back(token);
            }
        }
        QTemporaryDir work;
        DownloadSettings settings = quickSettings();
        // A failing picture is tried once, so these rows wait for no retries; retries() covers
        // those.
        settings.retries = 0;
        DownloadRun worker(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, settings);
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        // The job works in the pool, but its signals must arrive in the thread that created the
        // run. The slots in these tests touch local variables without locks because of that.
        QVERIFY(story.allOnCreatorThread);
        QCOMPARE(story.statusesOf(0), statuses);
        QCOMPARE(story.barMaximum, int(pictures.size()));
        QCOMPARE(story.barValue, barValue);
        const QString gallery = story.summary.runFolder + "/g";
        // Hidden entries are listed too, since a partial file with a leading dot would otherwise
        // go unnoticed.
        QCOMPARE(QDir(gallery).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), files);
        for (const QString &file : files)
            QVERIFY2(readFile(gallery + "/" + file) == expected.value(file), qPrintable(file));
        QCOMPARE(story.summary.picturesSaved, int(files.size()));
        QCOMPARE(story.summary.picturesFailed, int(pictures.size() - files.size()));
        QCOMPARE(story.summary.galleries, 1);
        QVERIFY(story.summary.error.isEmpty());
        QVERIFY(!story.summary.stopped);
        QCOMPARE(story.log.last(), QStringLiteral("finished"));
        // The gallery's closing line, "end row saved/failed", must come directly before
        // "finished". With three pictures of which two were saved it reads "end 0 2/1".
        QCOMPARE(story.log[story.log.size() - 2],
                 QStringLiteral("end 0 %1/%2")
                     .arg(QString::number(files.size()), QString::number(pictures.size() - files.size())));
    }

    // A slow first gallery and a quick second one download at once, yet the list hears the
    // first gallery's whole story before the second's begins.
    void galleriesToldInListOrder() {
        Urls slow, quick;
        QList<QByteArray> quickNames;
        for (int i = 0; i < 3; ++i) {
            QByteArray name;
            slow.push_back(picture("size=2000&delay-ms=600"));
            quick.push_back(picture("size=2000", &name));
            // Stored as the server's request path, so the slot below can look up the counts
            // directly.
            quickNames << "/pic/" + name;
        }
        QTemporaryDir work;
        DownloadRun worker(m_pool, lookupOf({{"slow", slow}, {"quick", quick}}), work.path(),
                           {{0, "slow"}, {1, "quick"}}, quickSettings());
        // At once: every quick picture has been asked for by the time the first slow one is in
        // its file (one gallery after the other, none would have been).
        int quickAskedWhenSlowSaved = -1;
        connect(&worker, &DownloadRun::pictureSaved, this, [&](const QList<int> &, const QString &title) {
            if (title == u"slow" && quickAskedWhenSlowSaved < 0) {
                quickAskedWhenSlowSaved = 0;
                for (const QByteArray &path : quickNames)
                    quickAskedWhenSlowSaved += m_server.requestsFor(path);
            }
        });
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        QStringList rows;
        // Status lines have the form "row=text", so the part before "=" is the row number. Four
        // zeros followed by four ones mean that the two stories did not mix: a " - " and three
        // ticks for each gallery.
        for (const QString &line : story.log)
            if (line.contains('='))
                rows << line.section('=', 0, 0);
        QCOMPARE(rows, (QStringList{"0", "0", "0", "0", "1", "1", "1", "1"}));
        QCOMPARE(story.statusesOf(1), (QStringList{" - ", "√ 0", "√ 1", "√ 2"}));
        const int firstEnd = int(story.log.indexOf("end 0 3/0"));
        // indexOf gives -1 for a line that is missing, so the first condition also proves that the
        // first gallery's end was logged. A missing second line makes the comparison fail too.
        QVERIFY(firstEnd > 0 && firstEnd < story.log.indexOf("1= - "));
        QCOMPARE(quickAskedWhenSlowSaved, 3);
    }

    // fail-first=n makes the first n requests fail and later ones succeed. A retry where none is
    // wanted therefore shows twice, as a second request and as a saved file. The time is a lower
    // bound only, so a slow machine does not fail the test.
    void retries_data() {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("atLeastMs");
        // Three requests are the first try plus two retries, with at least 150 ms of waiting
        // between them in total.
        QTest::newRow("500 twice, then the picture")
            << QByteArray("status=500&fail-first=2") << true << 3 << 150;
        QTest::newRow("503 three times: given up")
            << QByteArray("status=503&fail-first=3") << false << 3 << 150;
        // The server's wish outweighs the short waits used for other errors: the second request
        // may not go out before a full second has passed.
        QTest::newRow("429 with Retry-After 1")
            << QByteArray("status=429&retry-after=1&fail-first=1") << true << 2 << 1000;
        // A wait of two minutes is more than the run accepts, so the picture fails after one
        // request even though a second would have succeeded.
        QTest::newRow("429 with Retry-After 120: not waited for")
            << QByteArray("status=429&retry-after=120&fail-first=1") << false << 1 << 0;
        QTest::newRow("404 is not retried") << QByteArray("status=404&fail-first=1") << false << 1 << 0;
        QTest::newRow("cut short every time: retried, given up")
            << QByteArray("cut=100") << false << 3 << 150;
    }
    void retries() {
        QFETCH(QByteArray, query);
        QFETCH(bool, saved);
        QFETCH(int, requests);
        QFETCH(int, atLeastMs);
        QByteArray name;
        // The row's query is appended to a fixed size of 3000 bytes, so cut=100 ends the answer
        // long before its announced length.
        const QString url = picture("size=3000&" + query, &name);
        QTemporaryDir work;
        DownloadRun worker(m_pool, lookupOf({{"g", {url}}}), work.path(), {{0, "g"}}, quickSettings());
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        QCOMPARE(m_server.requestsFor("/pic/" + name), requests);
        QCOMPARE(story.statusesOf(0).last(), saved ? QStringLiteral("√ 0") : QStringLiteral("失败"));
        QCOMPARE(QFile::exists(story.summary.runFolder + "/g/1.jpg"), saved);
        QVERIFY(story.elapsedMs >= atLeastMs);
        // Failed attempts must clean up after themselves, including those followed by a successful
        // one.
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
    }

    // What the settings say requests carry reaches every transfer of a run: the common Referer
    // setting (none), a host's rule (its origin and its cookies), the proxy; and a picture host's
    // 403 and an unusable proxy are told in the user's words.
    void requestSettingsReachTheRun() {
        QTemporaryDir work;
        // One line in the Netscape cookie file format, whose seven fields are separated by tabs:
        // domain, subdomains, path, secure, expiry, name and value. An expiry of 0 makes it a
        // session cookie.
        QVERIFY(writeFile(work.filePath("cookies.txt"), "localhost\tFALSE\t/\tFALSE\t0\tage_ok\t1\n"));
        const QByteArray port = QByteArray::number(m_server.port());
        DownloadSettings settings = quickSettings();
        // For hosts without a rule no Referer is sent at all, so the first picture, which demands
        // one, must be refused.
        settings.referer = Referer{Referer::Kind::None, {}};
        HostRule local;
        local.pattern = "localhost";
        local.referer = Referer{};
        local.cookieFile = work.filePath("cookies.txt");
        settings.hostRules = {local};
        QByteArray refused, welcome, plain;
        const QString wantsReferer =
            picture("need-referer=http%3A%2F%2F127.0.0.1%3A" + port + "%2F", &refused);
        QString wantsBoth =
            picture("size=3333&need-referer=http%3A%2F%2Flocalhost%3A" + port + "%2F&need-cookie=age_ok%3D1",
                    &welcome);
        wantsBoth.replace("127.0.0.1", "localhost");
        const QString any = picture("size=2222", &plain);
        const Urls urls{wantsReferer, wantsBoth, any};
        DownloadRun worker(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, settings);
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        // Failures are written as "row:picture:reason" with both numbers counted from 0, so this
        // is the first picture of the first gallery.
        QCOMPARE(story.failures, QStringList{"0:0:HTTP 403（服务器拒绝：可能需要 Referer 或 Cookie）"});
        QCOMPARE(treeOf(story.summary.runFolder), (QStringList{"g", "g/2.jpg", "g/3.jpg"}));
        QVERIFY(readFile(story.summary.runFolder + "/g/2.jpg") == testPictureBytes(3333, welcome));
        // The third picture is served with or without a Referer, so its success proves nothing.
        // Only the header the server recorded shows that none was sent.
        QCOMPARE(m_server.lastHeader("/pic/" + plain, "Referer"), std::nullopt);

        // The same picture was fetched directly a moment ago, so its failure can only come from
        // the proxy. The request count stays at the 1 from the first run, which shows that the run
        // did not go around the proxy.
        settings.proxy = "http://127.0.0.1:9";
        DownloadRun proxied(m_pool, lookupOf({{"g", {any}}}), work.path(), {{0, "g"}}, settings);
        const Story through = runToEnd(proxied);
        QVERIFY(through.finished);
        QCOMPARE(through.failures, QStringList{"0:0:代理服务器不可用"});
        QCOMPARE(m_server.requestsFor("/pic/" + plain), 1);
    }

    // A server that stops sending in the middle of a picture must cost that picture only. The
    // second one is saved, but the row shows no tick for it because the first picture's failure is
    // told before it.
    void stalledPictureTimesOut() {
        QTemporaryDir work;
        DownloadSettings settings = quickSettings();
        settings.lowSpeedTime = 1s;
        settings.retries = 1;
        QByteArray name, stalled;
        const QString good = picture("size=5000", &name);
        DownloadRun worker(m_pool, lookupOf({{"g", {picture("size=100000&stall=1", &stalled), good}}}),
                           work.path(), {{0, "g"}}, settings);
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        QCOMPARE(story.statusesOf(0), (QStringList{" - ", "失败"}));
        QCOMPARE(story.barValue, 2);
        QCOMPARE(treeOf(story.summary.runFolder), (QStringList{"g", "g/2.jpg"}));
        QVERIFY(readFile(story.summary.runFolder + "/g/2.jpg") == testPictureBytes(5000, name));
        // Two attempts, each given up after a second without progress.
        QCOMPARE(m_server.requestsFor("/pic/" + stalled), 2);
        QVERIFY2(story.elapsedMs >= 2000, qPrintable(QString::number(story.elapsedMs)));
    }

    // Too large, announced or not, is final; arriving for too long, however steadily, is a
    // timeout like any other and tried again.
    void picturesOverTheirCeilings() {
        QTemporaryDir work;
        DownloadSettings settings = quickSettings();
        // The ceiling itself is still allowed: 100000 bytes are saved and 100001 are refused.
        settings.maxPictureBytes = 100000;
        settings.maxPictureTime = 2s;
        settings.retries = 1;
        QByteArray large, largeUnannounced, trickling, good;
        // The first picture exceeds the ceiling by its announced length. The chunked one announces
        // no length, so the run can find out only by counting the bytes that arrive.
        const Urls urls{picture("size=100001", &large), picture("size=300000&chunked=1", &largeUnannounced),
                        // 10 KiB/s, never a stall: ten seconds for the whole picture
                        picture("size=100000&trickle-ms=100", &trickling), picture("size=100000", &good)};
        DownloadRun worker(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, settings);
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        QCOMPARE(story.failuresByPlace(), (QStringList{"0:0:图片过大", "0:1:图片过大", "0:2:超时"}));
        QCOMPARE(m_server.requestsFor("/pic/" + large), 1);
        QCOMPARE(m_server.requestsFor("/pic/" + largeUnannounced), 1);
        // One try and one retry, since a timeout may pass. The two pictures that are too large
        // were asked for once, because another try would bring the same size.
        QCOMPARE(m_server.requestsFor("/pic/" + trickling), 2);
        QCOMPARE(treeOf(story.summary.runFolder), (QStringList{"g", "g/4.jpg"}));
        QVERIFY(readFile(story.summary.runFolder + "/g/4.jpg") == testPictureBytes(100000, good));
        QCOMPARE(story.summary.picturesFailed, 3);
    }

    // caFile names a FIFO that nobody writes to, which held the run's thread in open() when
    // libcurl opened it. Now the run treats it as any unusable caFile: the http pictures are
    // saved, the https ones fail saying why, and a stop ends the run at once.
    void caFileFifoNeitherHoldsNorOutlivesTheRun() {
        QTemporaryDir tls, work;
        QString error;
        QVERIFY2(WriteTestCertificate(tls.filePath("server.pem"), tls.filePath("server.key"), &error),
                 qPrintable(error));
        PictureServer::Options options;
        options.certificateFile = tls.filePath("server.pem");
        options.keyFile = tls.filePath("server.key");
        // A second server with a certificate of its own, so that one gallery can mix http and
        // https pictures. Only the https ones need caFile.
        PictureServer https(options);
        QVERIFY(https.start());
        const QString fifo = tls.filePath("ca.pem");
        // Opening a FIFO for reading normally blocks until some process opens it for writing, and
        // none does so here.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

        Urls urls;
        QList<QByteArray> names;
        UniquePictures secure(https, "s");
        for (int i = 0; i < 6; ++i) {
            QByteArray name;
            // Pictures 1 and 3 use https and fail, 0, 2 and 4 use http and are saved, and 5
            // stalls.
            if (i == 1 || i == 3) {
                urls.push_back(secure("size=2000", &name));
            } else {
                // The last keeps the run going until the stop.
                urls.push_back(picture(i == 5 ? "size=300000&stall=1" : "size=2000", &name));
            }
            names << name;
        }
        DownloadSettings settings = quickSettings();
        settings.caFile = fifo;
        settings.retries = 0;
        DownloadRun worker(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, settings);
        Story story;
        // Attached before start() so that no signal is missed. runToEnd() is not used because this
        // test has to act while the run is still going.
        listen(worker, story);
        worker.start();
        const QString reason = QStringLiteral("证书不受信任：caFile %1 不是普通文件").arg(fifo);
        const QStringList failures{"0:1:" + reason, "0:3:" + reason};
        QTRY_COMPARE_WITH_TIMEOUT(story.failuresByPlace(), failures, 20000);
        // Three saved and two failed pictures make 5 of 6. Waiting for this before the stop
        // ensures that the stalled picture is the only one left, so the totals below are exact.
        QTRY_COMPARE_WITH_TIMEOUT(story.barValue, 5, 20000);
        QVERIFY(!story.finished);
        worker.stop();
        QTRY_VERIFY_WITH_TIMEOUT(story.finished, 5000);
        QVERIFY(story.summary.stopped);
        // The picture interrupted by the stop is not reported as a failure, so the list is the
        // same as before.
        QCOMPARE(story.failuresByPlace(), failures);
        QCOMPARE(story.summary.picturesSaved, 3);
        const QString gallery = story.summary.runFolder + "/g/";
        QCOMPARE(treeOf(gallery), (QStringList{"1.jpg", "3.jpg", "5.jpg"}));
        for (int i : {0, 2, 4})
            QVERIFY(readFile(gallery + QString::number(i + 1) + ".jpg") == testPictureBytes(2000, names[i]));
        QCOMPARE(https.requestsFor("/pic/" + names[1]), 0); // refused before a request went out
    }

    // The catalogue file was replaced after the search: the listed galleries have no rows now.
    void galleryGoneSinceSearch() {
        QTemporaryDir work;
        const QString catalogue = work.filePath("data.mdb");
        QVERIFY(QFile::copy(fixture("../../data/catalogue-demo.mdb"), catalogue));
        const auto database = std::make_shared<const Catalogue>(catalogue);
        // Reads the index while the old file is still in place and shows that the gallery had
        // pictures then. The run must not answer from this earlier reading.
        QCOMPARE(database->index()->picturesOfGallery("山间晨雾").size(), size_t(6));
        QVERIFY(QFile::copy(fixture("catalogue-empty.mdb"), work.filePath("new.mdb")));
        // std::rename replaces an existing file in one step on POSIX systems, whereas
        // QFile::rename refuses to overwrite. Both names lie in the same folder, so no file system
        // boundary is crossed.
        QVERIFY(std::rename(QFile::encodeName(work.filePath("new.mdb")), QFile::encodeName(catalogue)) == 0);

        DownloadRun worker(m_pool, database, work.path(), {{0, "山间晨雾"}, {1, "城市夜景"}},
                           quickSettings());
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        QVERIFY(story.summary.error.isEmpty());
        // The first line names the run folder, which depends on the time, so it is left out. An
        // empty gallery is still told in full: its waiting status, a bar reset to 0 and an end
        // with 0/0.
        QCOMPARE(story.log.mid(1),
                 (QStringList{"0= - ", "reset 0", "end 0 0/0", "1= - ", "reset 0", "end 1 0/0", "finished"}));
        // The folders are made even without pictures. They are listed in code point order, which
        // differs from the order of the rows.
        QCOMPARE(treeOf(story.summary.runFolder), (QStringList{"城市夜景", "山间晨雾"}));
    }

    // With no galleries the run still succeeds: it makes its dated folder, names it and finishes,
    // with no status or bar signals in between.
    void emptyListMakesOnlyTheRunFolder() {
        QTemporaryDir work;
        // The folder name holds whole seconds only. A run started at 12:00:00.700 is named
        // 12:00:00, which would lie before an unadjusted start time, so one second is taken off.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        DownloadRun worker(m_pool, lookupOf({}), work.path(), {}, quickSettings());
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        const QString run = onlyRunFolder(work.path());
        QVERIFY(!run.isEmpty());
        QCOMPARE(story.summary.runFolder, run);
        QCOMPARE(story.log, (QStringList{"folder " + run, "finished"}));
        QCOMPARE(treeOf(work.path()), QStringList({"CaChe", "CaChe/" + QFileInfo(run).fileName()}));
        const QDateTime started = QDateTime::fromString(QFileInfo(run).fileName(), "yyyyMMddHHmmss");
        QVERIFY(started.isValid());
        QVERIFY(started >= before && started <= QDateTime::currentDateTime());
        // Apart from the folder, all fields keep their defaults. Comparing whole summaries also
        // catches a count, an error or a stop flag that was set for no reason.
        DownloadSummary expected;
        expected.runFolder = run;
        QCOMPARE(story.summary, expected);
    }

    // Building a Catalogue on a missing path succeeds; the trouble shows only when the run asks it
    // for pictures. The error must name the path, and no row or bar may have been touched by then.
    void unreadableCatalogueIsReported() {
        QTemporaryDir work;
        const QString missing = work.filePath("nowhere/data.mdb");
        DownloadRun worker(m_pool, std::make_shared<const Catalogue>(missing), work.path(), {{0, "山间晨雾"}},
                           quickSettings());
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        QVERIFY2(story.summary.error.contains(missing), qPrintable(story.summary.error));
        QCOMPARE(story.log.filter(QRegularExpression("^(reset|step|\\d+=|end)")), QStringList());
        // Nothing was made: not even the run folder.
        QCOMPARE(treeOf(work.path()), QStringList());
    }

    // The run folder cannot be made: the user is told which path, and nothing is written.
    void runFolderThatCannotBeMadeIsReported_data() {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("CaChe is a file") << "file";
        QTest::newRow("working directory not writable") << "immutable";
    }
    void runFolderThatCannotBeMadeIsReported() {
        QFETCH(QString, obstacle);
        QTemporaryDir work;
        QStringList before;
        if (obstacle == "file") {
            QFile blocker(work.filePath("CaChe"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
            before << "CaChe";
        } else {
            // Root ignores permission bits; an immutable folder refuses even root.
            const QByteArray path = QFile::encodeName(work.path());
            if (std::system(("chattr +i '" + path + "' 2>/dev/null").constData()) != 0)
                QSKIP("chattr +i is not available on this file system, and permissions do not stop root");
        }
        // Called once by hand, so the folder is writable again before the checks, and once by the
        // guard, in case the test ends early. A second call changes nothing, and in the "file"
        // case there is no flag to clear.
        auto unlock = [&] {
            std::system(("chattr -i '" + QFile::encodeName(work.path()) + "' 2>/dev/null").constData());
        };
        // Declared after the temporary folder, so it runs before that folder's destructor, which
        // could not delete anything inside an immutable folder.
        auto unlockAtEnd = qScopeGuard(unlock);
        QByteArray name;
        DownloadRun worker(m_pool, lookupOf({{"g", {picture("size=100", &name)}}}), work.path(), {{0, "g"}},
                           quickSettings());
        const Story story = runToEnd(worker);
        unlock();
        QVERIFY(story.finished);
        QVERIFY2(story.summary.error.contains(work.filePath("CaChe/")), qPrintable(story.summary.error));
        // Not even the "folder" line appears, since that is told only for a folder that exists.
        QCOMPARE(story.log, QStringList{"finished"});
        QCOMPARE(treeOf(work.path()), before);
        // The folder comes before the first request, so a run with nowhere to write asks the
        // server for nothing.
        QCOMPARE(m_server.requestsFor("/pic/" + name), 0);
    }

    // The disk fills up mid-run: the picture being written leaves no trace, those already saved
    // stay whole, and the run ends as a whole saying why, instead of failing every picture left.
    void diskFullEndsTheRun() {
        QTemporaryDir work;
        const QByteArray mountPoint = QFile::encodeName(work.path());
        // Mounting over the temporary folder gives a small disk that fills up without touching the
        // real one. It needs privileges, so the test is skipped where they are lacking.
        if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=512k") != 0)
            QSKIP(qPrintable("cannot mount a 512 KiB tmpfs to fill up: " +
                             QString::fromLocal8Bit(strerror(errno))));
        // MNT_DETACH detaches the mount even if a file on it is still open. The guard is declared
        // after the temporary folder and before the run, so the run is destroyed first, then the
        // mount goes, then the folder.
        auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
        const int pictures = 30; // about 1.7 MB: three times what fits
        Urls first, second;
        QList<QByteArray> names;
        for (int i = 0; i < pictures; ++i) {
            QByteArray name;
            first.push_back(picture("size=60000", &name));
            names << name;
        }
        QByteArray untouched;
        second.push_back(picture("size=100", &untouched));
        DownloadSettings settings = quickSettings();
        // With many transfers at once, partial files alone could fill the 524288 bytes before one
        // picture was complete. Two at a time take at most 120000 bytes, so some pictures are
        // saved first; about eight fit.
        settings.maxTransfers = 2;
        DownloadRun worker(m_pool, lookupOf({{"g", first}, {"h", second}}), work.path(), {{0, "g"}, {1, "h"}},
                           settings);
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        const QString gallery = story.summary.runFolder + "/g";
        QVERIFY2(story.summary.error.contains(QStringLiteral("磁盘已满")) &&
                     story.summary.error.contains(gallery),
                 qPrintable(story.summary.error));
        // The run ended by itself, and the flag is kept for a stop asked for from outside.
        QVERIFY(!story.summary.stopped);
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
        const QStringList saved = QDir(gallery).entryList(QDir::Files);
        QVERIFY2(saved.size() >= 1 && saved.size() < pictures, qPrintable(saved.join(' ')));
        QCOMPARE(story.summary.picturesSaved, int(saved.size()));
        QVERIFY(story.summary.picturesFailed >= 1);
        // Only the first failure is checked for its reason, because the full disk is what sets off
        // the ending.
        QVERIFY2(story.failures.first().endsWith(QStringLiteral(":磁盘已满")),
                 qPrintable(story.failures.join(' ')));
        for (const QString &file : saved)
            QVERIFY2(readFile(gallery + "/" + file) ==
                         testPictureBytes(60000, names[file.section('.', 0, 0).toInt() - 1]),
                     qPrintable(file));
        // It stopped asking once the disk was full.
        int requested = 0;
        for (const QByteArray &name : names)
            requested += m_server.requestsFor("/pic/" + name) > 0 ? 1 : 0;
        QVERIFY2(requested < pictures, qPrintable(QString::number(requested)));
        // The second gallery's picture is small, but a full disk ends the run as a whole, so it is
        // never requested.
        QCOMPARE(m_server.requestsFor("/pic/" + untouched), 0);
    }

    // Titles that are not folder names as they stand: every picture still lands in a folder
    // of its own gallery, directly inside the run folder.
    void awkwardTitlesStayInsideTheRunFolder() {
        // Chosen to collide or escape: "a/b" could become "a_b", which is also a title of its own,
        // and the dot names mean the run folder or its parent. The long title takes 300 bytes in
        // UTF-8, more than a file name may have.
        const QStringList titles{"../escape", "a/b", "a_b", ".", "..", "", QString(100, QChar(u'长')), "猫🐱"};
        QHash<QString, Urls> galleries;
        QHash<QString, QByteArray> bytes;
        std::vector<DownloadRow> rows;
        for (const QString &title : titles) {
            QByteArray name;
            galleries[title] = {picture("size=1500", &name)};
            bytes[title] = testPictureBytes(1500, name);
            rows.push_back({int(rows.size()), title});
        }
        QTemporaryDir work;
        DownloadRun worker(m_pool, lookupOf(galleries), work.path(), rows, quickSettings());
        const Story story = runToEnd(worker);
        QVERIFY(story.finished);
        QCOMPARE(story.summary.picturesSaved, int(titles.size()));
        const QString runName = QFileInfo(story.summary.runFolder).fileName();
        QStringList pictures;
        for (const QString &entry : treeOf(work.path())) {
            if (!entry.endsWith(".jpg"))
                continue;
            const QStringList parts = entry.split('/');
            // A path of exactly four parts, CaChe, run, gallery and picture, proves that a title
            // added no level and left none out.
            QCOMPARE(parts.size(), 4);
            QCOMPARE(parts.mid(0, 2), (QStringList{"CaChe", runName}));
            // The usual limit for one file name is 255 bytes, not characters, so the length is
            // measured in UTF-8.
            QVERIFY(parts[2].toUtf8().size() <= 255);
            pictures << entry;
        }
        QCOMPARE(pictures.size(), titles.size()); // one folder each: none shared
        // Each gallery's folder holds that gallery's picture.
        QHash<QString, QString> folderOfTitle;
        for (const QString &title : titles) {
            // The folder is found by content, since no two pictures have the same bytes. This
            // shows which gallery a folder really belongs to, whatever its name became.
            for (const QString &entry : pictures)
                if (readFile(work.filePath(entry)) == bytes[title])
                    folderOfTitle[title] = entry.section('/', 2, 2);
            QVERIFY2(folderOfTitle.contains(title), qPrintable(title));
        }
        // The character takes 3 bytes in UTF-8, so 85 of them make exactly 255 bytes. The cut
        // falls between characters and does not leave half of one.
        QCOMPARE(folderOfTitle.value(QString(100, QChar(u'长'))), QString(85, QChar(u'长')));
        QCOMPARE(folderOfTitle.value("猫🐱"), QStringLiteral("猫🐱"));
    }

    void stopMidRunLeavesNoPartialFile() {
        Urls urls;
        QList<QByteArray> names;
        for (int i = 0; i < 40; ++i) {
            QByteArray name;
            // Stalled answers keep partial files open until the stop.
            urls.push_back(picture(i % 5 == 4 ? "size=300000&stall=1" : "size=150000&delay-ms=150", &name));
            names << name;
        }
        QTemporaryDir work;
        // Nothing but the stop ends a stalled answer: the run does not wait for them.
        DownloadSettings settings = quickSettings();
        settings.lowSpeedTime = 1h;
        DownloadRun worker(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, settings);
        Story story;
        listen(worker, story);
        // Both spies exist before start(), as wait() sees only signals that arrive while it is
        // waiting.
        QSignalSpy steps(&worker, &DownloadRun::stepProgress);
        QSignalSpy finished(&worker, &DownloadRun::finished);
        worker.start();
        QVERIFY(steps.wait(30000));
        // A stop proves something only if a picture is half written at that moment, so the test
        // waits until a partial file is really there.
        QTRY_VERIFY_WITH_TIMEOUT(temporaryFilesIn(work.path()).size() > 0, 30000);
        worker.stop();
        QVERIFY(finished.wait(60000));
        QVERIFY(story.summary.stopped);
        QVERIFY(story.summary.error.isEmpty());
        // Checked right after "finished" without a further wait, so the partial files must be gone
        // before that signal is sent.
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
        const QStringList saved = QDir(story.summary.runFolder + "/g").entryList(QDir::Files);
        QVERIFY(saved.size() >= 1 && saved.size() < 40);
        QCOMPARE(story.summary.picturesSaved, int(saved.size()));
        for (const QString &file : saved) {
            // Turns a file name back into an index: "7.jpg" is position 6, which gives its size
            // and its name on the server.
            const int position = file.section('.', 0, 0).toInt() - 1;
            QVERIFY2(readFile(story.summary.runFolder + "/g/" + file) ==
                         testPictureBytes(position % 5 == 4 ? 300000 : 150000, names[position]),
                     qPrintable(file));
        }
    }

    // A desktop session's descriptor limit, or lower, does not bound the number of galleries a
    // run can fetch: 2,000 galleries in a process limited to 256 descriptors (soft and hard, so
    // the run cannot raise it), every picture saved whole in its gallery's folder.
    void runOfManyGalleriesUnderALowDescriptorLimit() {
        constexpr int kGalleries = 2000, kPictures = 2;
        QTemporaryDir work;
        // A separate process, because a lowered hard limit cannot be raised again without
        // privileges and would bind the server and the later tests too.
        QProcess child;
        // The function runs in the child between fork and exec, where only simple system calls are
        // allowed. It therefore makes a single setrlimit call for the soft and the hard limit.
        child.setChildProcessModifier([] {
            const struct rlimit limit { 256, 256 };
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        child.start(QStringLiteral(PELIX_FEW_DESCRIPTORS_RUN),
                    {work.path(), QString::fromLatin1(m_server.url("")), QString::number(kGalleries),
                     QString::number(kPictures)});
        // This blocks the test's thread without running its event loop, so the server has to
        // answer from elsewhere.
        QVERIFY(child.waitForFinished(240000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        QCOMPARE(child.exitCode(), 0);
        // The child reports the limit it found. Without this check the test could pass with the
        // limit never applied.
        QVERIFY2(output.startsWith("limit 256\n"), qPrintable(output));
        QVERIFY2(
            output.contains(QStringLiteral("\nsaved %1\nfailed 0\ngalleries %2\nerror \nrecord \n")
                                .arg(QString::number(kGalleries * kPictures), QString::number(kGalleries))),
            qPrintable(output));
        // The child's summary is not available as an object here, so the folder is looked up on
        // disk.
        const QString runFolder = onlyRunFolder(work.path());
        QVERIFY(!runFolder.isEmpty());
        QCOMPARE(QDir(runFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), kGalleries);
        for (int k = 0; k < kGalleries; ++k)
            for (int n = 0; n < kPictures; ++n) {
                const QString file = QStringLiteral("%1/g%2/%3.jpg")
                                         .arg(runFolder, QString::number(k), QString::number(n + 1));
                // The child's server names count pictures from 0 while files count from 1: picture
                // g7-1 is saved as g7/2.jpg.
                const QByteArray name =
                    QStringLiteral("g%1-%2").arg(QString::number(k), QString::number(n)).toUtf8();
                QVERIFY2(readFile(file) == testPictureBytes(512, name), qPrintable(file));
            }
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
    }

    // Destroyed while its transfers are out, a run stops them: they are aborted and their
    // partial files removed as the job winds down in the pool.
    void destroyingARunningWorkerStopsIt() {
        QTemporaryDir work;
        Urls urls;
        for (int i = 0; i < 16; ++i)
            urls.push_back(picture("size=300000&stall=1"));
        DownloadSettings settings = quickSettings();
        settings.lowSpeedTime = 1h; // only the stop ends them
        {
            DownloadRun worker(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, settings);
            worker.start();
            // Several transfers must be writing when the run is destroyed. Eight of the sixteen
            // are enough, as not all need to be out at once.
            QTRY_VERIFY_WITH_TIMEOUT(temporaryFilesIn(work.path()).size() >= 8, 30000);
        }
        // The destructor does not wait for the job, so the files can be checked only once the pool
        // is empty.
        QTRY_COMPARE_WITH_TIMEOUT(m_pool.running(), size_t(0), 60000);
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
    }

    // A run destroyed by one of its own signals' slots is told nothing more, though the same
    // hand-over still held more of its pictures.
    void runDestroyedByItsOwnSlotIsToldNothingMore() {
        QTemporaryDir work;
        Urls urls;
        for (int i = 0; i < 40; ++i)
            urls.push_back(picture("size=500"));
        // Held by pointer so that the slot can destroy it in the middle of its own signal.
        auto worker = std::make_unique<DownloadRun>(m_pool, lookupOf({{"g", urls}}), work.path(),
                                                    std::vector<DownloadRow>{{0, "g"}}, quickSettings());
        int told = 0;
        // The count is raised before the reset, because the sender is gone afterwards. Any further
        // call would raise it to 2 and show that the run went on telling after its destruction.
        QObject::connect(worker.get(), &DownloadRun::pictureEnded, [&] {
            ++told;
            worker.reset();
        });
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(!worker, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(m_pool.running(), size_t(0), 60000);
        // Delivers what may still be queued for this thread; a late signal would otherwise escape
        // the check below.
        QCoreApplication::processEvents();
        QCOMPARE(told, 1);
    }

    // Nor does destroying it wait for its job: here the job is held inside the catalogue's
    // lookup until the test lets it go, and the run object is gone before that.
    void destroyingARunningWorkerNeverWaits() {
        QTemporaryDir work;
        // Starts at 0, so the lookup blocks until the test releases it.
        std::binary_semaphore letGo(0);
        // Written in the pool's thread and read in the test's, hence atomic.
        std::atomic<bool> held{false}, heldTooLong{false};
        const QString url = picture("size=1000");
        // The lookup refers to local variables of the test, so the job must have left the pool
        // before the test returns. The last wait for an empty pool takes care of that.
        auto lookup = [&, url](const QString &) -> Urls {
            held = true;
            // The limit keeps a destructor that waits from hanging the test for good: after 60
            // seconds the lookup gives up and heldTooLong makes the test fail.
            heldTooLong = !letGo.try_acquire_for(60s);
            return {url};
        };
        DownloadSettings settings = quickSettings();
        settings.record = false; // the record's walk of the plan would ask the lookup too
        {
            DownloadRun worker(m_pool, lookup, work.path(), {{0, "g"}}, settings);
            worker.start();
            QTRY_VERIFY_WITH_TIMEOUT(held, 30000);
        }
        // The object is gone and its job is still in the pool, blocked in the lookup. That is the
        // proof that the destructor did not wait.
        QCOMPARE(m_pool.running(), size_t(1));
        letGo.release();
        QTRY_COMPARE_WITH_TIMEOUT(m_pool.running(), size_t(0), 60000);
        QVERIFY(!heldTooLong);
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
    }
};

// Makes a main() with a QCoreApplication, so signals and timers work and no display is needed. The
// moc output is included after it because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
