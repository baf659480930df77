// Runs you can trust: a folder of their own, one download per title, folders only for the
// galleries reached, a reason for every failure, the record of every run, retrying what failed
// and reusing what an earlier run saved. Against the picture server on 127.0.0.1.
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "download/cachelayout.h"
#include "download/downloadrules.h"
#include "download/downloadrun.h"
#include "download/runrecord.h"
#include "platform/jettable.h"
#include "platform/workerpool.h"
#include "tests/support/downloadstory.h"
#include "tests/support/testfiles.h"
#include "tests/support/testpictures.h"
#include "tools/pictureserver.h"

using namespace std::chrono_literals;

static const QString kClosedPort = QStringLiteral("http://127.0.0.1:9/pic/nothing-here");

static ino_t inodeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

class TestRuns : public QObject {
    Q_OBJECT

    WorkerPool m_pool;
    PictureServer m_server;
    QTemporaryDir m_data;
    int m_unique = 0;

    // A picture of its own on the test server, with the given misbehaviour.
    UniquePictures picture{m_server, "r"};
    // Each test keeps a record of its own.
    DownloadSettings settings() {
        DownloadSettings s = quickSettings();
        s.retries = 0;
        s.recordFile = m_data.filePath(QStringLiteral("runs-%1.sqlite").arg(++m_unique));
        return s;
    }

private slots:
    void initTestCase() { QVERIFY(m_server.start()); }

    // Two runs in one working directory at the same moment, with the second's name already taken
    // by a folder of a third: each gets a folder of its own, and no picture of one lands in
    // another's.
    void runsStartedTogetherHaveFoldersOfTheirOwn() {
        QTemporaryDir work;
        // Whatever second the runs start in, its name is taken already.
        const QDateTime now = QDateTime::currentDateTime();
        for (int s = 0; s < 3; ++s)
            QVERIFY(QDir().mkpath(runFolderIn(work.path(), runNameAt(now.addSecs(s)))));
        QByteArray a, b;
        const Urls first{picture("size=3000", &a)}, second{picture("size=5000", &b)};
        DownloadRun one(m_pool, lookupOf({{"g", first}}), work.path(), {{0, "g"}}, settings());
        DownloadRun two(m_pool, lookupOf({{"g", second}}), work.path(), {{0, "g"}}, settings());
        QSignalSpy oneDone(&one, &DownloadRun::finished), twoDone(&two, &DownloadRun::finished);
        one.start();
        two.start();
        QVERIFY(oneDone.count() || oneDone.wait(10000));
        QVERIFY(twoDone.count() || twoDone.wait(10000));
        const auto x = oneDone.first().first().value<DownloadSummary>();
        const auto y = twoDone.first().first().value<DownloadSummary>();
        QVERIFY(x.runFolder != y.runFolder);
        static const QRegularExpression suffixed(QStringLiteral("/\\d{14}-\\d+$"));
        QVERIFY2(suffixed.match(x.runFolder).hasMatch(), qPrintable(x.runFolder));
        QVERIFY2(suffixed.match(y.runFolder).hasMatch(), qPrintable(y.runFolder));
        QCOMPARE(treeOf(x.runFolder), (QStringList{"g", "g/1.jpg"}));
        QCOMPARE(treeOf(y.runFolder), (QStringList{"g", "g/1.jpg"}));
        QVERIFY(readFile(x.runFolder + "/g/1.jpg") == testPictureBytes(3000, a));
        QVERIFY(readFile(y.runFolder + "/g/1.jpg") == testPictureBytes(5000, b));
        // The folders that were there before stay as they were: empty.
        for (int s = 0; s < 3; ++s)
            QCOMPARE(treeOf(runFolderIn(work.path(), runNameAt(now.addSecs(s)))), QStringList());
    }

    // A title listed on two rows (with different counts) is fetched once; both rows show how it
    // went.
    void oneTitleListedTwiceIsFetchedOnce() {
        QTemporaryDir work;
        QByteArray g1, g2, h1;
        const Urls g{picture("size=2000", &g1), picture("size=2500", &g2)}, h{picture("size=100", &h1)};
        DownloadRun run(m_pool, lookupOf({{"g", g}, {"h", h}}), work.path(), {{0, "g"}, {1, "h"}, {2, "g"}},
                        settings());
        const Story story = runToEnd(run);
        QVERIFY(story.finished);
        QCOMPARE(m_server.requestsFor("/pic/" + g1), 1);
        QCOMPARE(m_server.requestsFor("/pic/" + g2), 1);
        QCOMPARE(story.summary.picturesSaved, 3);
        QCOMPARE(story.statusesOf(0).last(), QStringLiteral("√ 1"));
        QCOMPARE(story.statusesOf(2).last(), QStringLiteral("√ 1"));
        QCOMPARE(story.statusesOf(1).last(), QStringLiteral("√ 0"));
        QCOMPARE(story.log.filter(QRegularExpression("^end ")),
                 (QStringList{"end 0 2/0", "end 2 2/0", "end 1 1/0"}));
        QCOMPARE(treeOf(story.summary.runFolder), (QStringList{"g", "g/1.jpg", "g/2.jpg", "h", "h/1.jpg"}));
    }

    // Stopped early, or with the catalogue failing midway: no folder is left for a gallery the
    // run never got to. A gallery whose pictures all failed keeps its folder.
    void foldersOnlyForGalleriesReached() {
        QTemporaryDir work;
        QHash<QString, Urls> galleries;
        std::vector<DownloadRow> rows;
        galleries.insert("unusable", Urls{std::nullopt, QString("ftp://127.0.0.1/x.jpg")});
        rows.push_back({0, "unusable"});
        for (int i = 1; i <= 12; ++i) {
            const QString title = QStringLiteral("slow%1").arg(i);
            galleries.insert(title, Urls{picture("size=100&delay-ms=400")});
            rows.push_back({i, title});
        }
        DownloadSettings s = settings();
        s.maxTransfers = 2;
        DownloadRun run(m_pool, lookupOf(galleries), work.path(), rows, s);
        Story story;
        listen(run, story);
        QSignalSpy finished(&run, &DownloadRun::finished);
        run.start();
        QTRY_VERIFY_WITH_TIMEOUT(story.log.filter(QRegularExpression("^end ")).size() >= 2, 10000);
        run.stop();
        QVERIFY(finished.wait(10000));
        QVERIFY(story.summary.stopped);
        const QStringList folders =
            QDir(story.summary.runFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QVERIFY(folders.contains("unusable"));
        QCOMPARE(QDir(story.summary.runFolder + "/unusable").entryList(QDir::Files), QStringList());
        // The galleries reached: those told, and at most the two in flight when it stopped.
        const int told = int(story.log.filter(QRegularExpression("^end ")).size());
        QVERIFY2(folders.size() <= told + 2 && folders.size() < 13, qPrintable(folders.join(' ')));

        // The catalogue gives way at the third gallery: the two before it are fetched, nothing is
        // made for it or after it.
        QTemporaryDir again;
        const QString readable = picture("size=100"), alsoReadable = picture("size=200");
        DownloadRun broken(
            m_pool,
            [&](const QString &title) -> Urls {
                if (title == u"c")
                    throw JetError(JetError::Kind::Damaged, QStringLiteral("数据库文件已损坏"));
                return Urls{title == u"a" ? readable : alsoReadable};
            },
            again.path(), {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}, settings());
        const Story failing = runToEnd(broken);
        QVERIFY(failing.finished);
        QVERIFY(failing.summary.error.contains(QStringLiteral("已损坏")));
        QCOMPARE(treeOf(failing.summary.runFolder), (QStringList{"a", "a/1.jpg", "b", "b/1.jpg"}));
    }

    // Every failed picture keeps its reason: told as it happens, and in the record with its
    // address and file.
    void everyFailureSaysWhy_data() {
        QTest::addColumn<QString>("url"); // "@query": a picture of the test server with that query
        QTest::addColumn<QString>("reason");
        QTest::newRow("not found") << "@status=404"
                                   << "HTTP 404";
        QTest::newRow("server error") << "@status=503"
                                      << "HTTP 503";
        QTest::newRow("an HTML page") << "@html=1" << QStringLiteral("不是图片（网页或空内容）");
        QTest::newRow("cut short") << "@size=50000&cut=1000" << QStringLiteral("传输中断，图片不完整");
        QTest::newRow("refused") << kClosedPort << QStringLiteral("无法连接服务器");
        QTest::newRow("not http") << "ftp://127.0.0.1/a.jpg" << QStringLiteral("地址不可用");
        QTest::newRow("no address") << "" << QStringLiteral("地址不可用");
        QTest::newRow("timed out") << "@size=100000&stall=1" << QStringLiteral("超时");
    }
    void everyFailureSaysWhy() {
        QFETCH(QString, url);
        QFETCH(QString, reason);
        if (url.startsWith('@'))
            url = picture(url.mid(1).toLatin1());
        QTemporaryDir work;
        DownloadSettings s = settings();
        s.lowSpeedTime = 1s;
        DownloadRun run(m_pool, lookupOf({{"g", Urls{url.isEmpty() ? std::nullopt : std::optional(url)}}}),
                        work.path(), {{0, "g"}}, s);
        const Story story = runToEnd(run);
        QVERIFY(story.finished);
        QCOMPARE(story.failures, QStringList{"0:0:" + reason});
        QCOMPARE(story.summary.failedGalleries, QStringList{"g"});

        RunRecord record(s.recordFile);
        const std::optional<qint64> id = record.runInFolder(story.summary.runFolder);
        QVERIFY(id);
        const auto pictures = record.picturesOf(*id, "g");
        QCOMPARE(pictures.size(), size_t(1));
        QCOMPARE(pictures[0].state, RunRecord::PictureState::Failed);
        QCOMPARE(pictures[0].reason, reason);
        QCOMPARE(pictures[0].url, url);
        QCOMPARE(pictures[0].file, story.summary.runFolder + "/g/1.jpg");
    }

    // What failed is fetched again from the record, by a run made afresh (as after a restart),
    // into the same files; then there is nothing left to retry.
    void retryFetchesWhatFailedIntoTheSameFiles() {
        QTemporaryDir work;
        QByteArray n1, n2, n3;
        const Urls urls{picture("size=1000", &n1), picture("size=2000&status=404&fail-first=1", &n2),
                        picture("size=3000&status=404&fail-first=1", &n3)};
        const DownloadSettings s = settings();
        QString runFolder;
        {
            // Listed as gallery number 9.
            DownloadRun first(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g", 9}}, s);
            const Story story = runToEnd(first);
            QCOMPARE(story.summary.picturesSaved, 1);
            QCOMPARE(story.summary.picturesFailed, 2);
            runFolder = story.summary.runFolder;
        }
        QCOMPARE(treeOf(runFolder), (QStringList{"g", "g/1.jpg"}));

        DownloadRun retry(m_pool, RetryRequest{{}, runFolder}, s);
        QSignalSpy begun(&retry, &DownloadRun::galleryPlanned);
        const Story story = runToEnd(retry);
        QCOMPARE(begun.size(), 1);
        QCOMPARE(begun.first().at(3).toInt(), 9); // the retry speaks of it by the same number
        QVERIFY(story.finished);
        QCOMPARE(story.summary.runFolder, runFolder);
        QCOMPARE(story.summary.picturesSaved, 2);
        QCOMPARE(story.summary.picturesFailed, 0);
        QCOMPARE(m_server.requestsFor("/pic/" + n1), 1); // what was saved is not asked for again
        QCOMPARE(story.statusesOf(0), (QStringList{" - ", "√ 1", "√ 2"}));
        QCOMPARE(story.barMaximum, 2);
        QCOMPARE(treeOf(runFolder), (QStringList{"g", "g/1.jpg", "g/2.jpg", "g/3.jpg"}));
        QVERIFY(readFile(runFolder + "/g/2.jpg") == testPictureBytes(2000, n2));
        QVERIFY(readFile(runFolder + "/g/3.jpg") == testPictureBytes(3000, n3));

        // Nothing left: by folder, and by the row's title.
        for (const RetryRequest &request :
             {RetryRequest{{}, runFolder}, RetryRequest{{{4, "g"}}, QString()}}) {
            DownloadRun nothing(m_pool, request, s);
            const Story none = runToEnd(nothing);
            QVERIFY(none.finished);
            QCOMPARE(none.summary.picturesSaved + none.summary.picturesFailed, 0);
            QVERIFY(none.summary.error.isEmpty());
        }
        // A folder the record does not know.
        DownloadRun unknown(m_pool, RetryRequest{{}, work.filePath("CaChe/elsewhere")}, s);
        const Story told = runToEnd(unknown);
        QVERIFY(told.summary.noRecord);
        QVERIFY(told.summary.error.contains(work.filePath("CaChe/elsewhere")));
    }

    // A record edited to point elsewhere never makes a retry write there: every path is checked to
    // lie inside its run's folder first, and such a record is refused with its reason.
    void retryStaysInsideItsRunFolder_data() {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value"); // %1: the run folder, %2: a folder outside it
        QTest::newRow("file elsewhere") << "file"
                                        << "%2/pwned.jpg";
        QTest::newRow("file climbing out") << "file"
                                           << "%1/g/../../x.jpg";
        QTest::newRow("file relative") << "file"
                                       << "../../x.jpg";
        QTest::newRow("file in a deeper folder") << "file"
                                                 << "%1/g/sub/1.jpg";
        QTest::newRow("gallery folder elsewhere") << "folder"
                                                  << "%2";
        QTest::newRow("gallery folder is the run folder") << "folder"
                                                          << "%1";
    }
    void retryStaysInsideItsRunFolder() {
        QFETCH(QString, column);
        QFETCH(QString, value);
        QTemporaryDir work, outside;
        QByteArray name;
        const DownloadSettings s = settings();
        QString runFolder;
        {
            DownloadRun first(m_pool,
                              lookupOf({{"g", {picture("size=1000&status=404&fail-first=1", &name)}}}),
                              work.path(), {{0, "g"}}, s);
            runFolder = runToEnd(first).summary.runFolder;
        }
        const int asked = m_server.requestsFor("/pic/" + name);
        if (column == u"link") {
            // The record is as it was; the folder on disk is a link to elsewhere.
            QVERIFY(QDir(runFolder + "/g").removeRecursively());
            QVERIFY(QFile::link(outside.path(), runFolder + "/g"));
            DownloadRun retry(m_pool, RetryRequest{{}, runFolder}, s);
            const Story story = runToEnd(retry);
            QVERIFY(story.finished);
            QCOMPARE(story.summary.picturesSaved, 0);
            QCOMPARE(story.failures.size(), 1);
            QVERIFY2(story.failures.first().contains(QStringLiteral("已被链接或文件占用")),
                     qPrintable(story.failures.first()));
            QCOMPARE(m_server.requestsFor("/pic/" + name), asked);
            QCOMPARE(treeOf(outside.path()), QStringList());
            return;
        }
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "edit");
            db.setDatabaseName(s.recordFile);
            QVERIFY(db.open());
            QSqlQuery edit(db);
            QVERIFY(
                edit.exec(QStringLiteral("UPDATE %1 SET %2 = '%3'")
                              .arg(column == u"file" ? "pictures" : "galleries", column,
                                   QString(value).replace("%1", runFolder).replace("%2", outside.path()))));
        }
        QSqlDatabase::removeDatabase("edit");

        DownloadRun retry(m_pool, RetryRequest{{}, runFolder}, s);
        const Story story = runToEnd(retry);
        QVERIFY(story.finished);
        QVERIFY2(story.summary.error.contains(QStringLiteral("不在下载文件夹")),
                 qPrintable(story.summary.error));
        QCOMPARE(story.summary.picturesSaved + story.summary.picturesFailed, 0);
        QCOMPARE(m_server.requestsFor("/pic/" + name), asked);
        QCOMPARE(treeOf(outside.path()), QStringList());
        QCOMPARE(treeOf(work.path()).filter(QRegularExpression("x\\.jpg|pwned")), QStringList());
    }

    // A record the previous version wrote is brought forward in place the first time it is
    // opened, and its runs can be retried; one from a newer version is refused and left as it is.
    void recordsOfOtherVersions() {
        QTemporaryDir work;
        const QString file = work.filePath("runs.sqlite");
        QVERIFY(QFile::copy(fixture("runs-v1.sqlite"), file));
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        const auto userVersion = [&] {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "peek");
            db.setDatabaseName(file);
            int version = -1;
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec("PRAGMA user_version") && q.next())
                    version = q.value(0).toInt();
            }
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase("peek");
            return version;
        };
        QCOMPARE(userVersion(), 1);
        const QString oldFolder = QStringLiteral("/tmp/v1make/work/CaChe/20261215170749");
        {
            RunRecord record(file);
            const std::optional<qint64> run = record.runInFolder(oldFolder);
            QVERIFY(run);
            const std::vector<RunRecord::Unsaved> unsaved = record.unsaved(*run);
            QCOMPARE(unsaved.size(), size_t(1));
            QCOMPARE(unsaved[0].plan.title, QStringLiteral("失联的相册"));
            QCOMPARE(unsaved[0].plan.number, unsaved[0].gallery + 1); // not recorded then: its place
            QCOMPARE(unsaved[0].plan.toFetch.size(), size_t(1));
            QCOMPARE(unsaved[0].plan.toFetch[0].file, oldFolder + QStringLiteral("/失联的相册/3.jpg"));
        }
        QVERIFY(userVersion() > 1);

        // From a newer program: refused with its reason, not a byte changed.
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "future");
            db.setDatabaseName(file);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec("PRAGMA user_version=999"));
            QVERIFY(QSqlQuery(db).exec("PRAGMA wal_checkpoint(TRUNCATE)"));
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase("future");
        }
        const QByteArray before = readFile(file);
        QVERIFY_THROWS_EXCEPTION(RecordError, RunRecord{file});
        try {
            RunRecord record(file);
        } catch (const RecordError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("更新版本")), qPrintable(e.message()));
        }
        QCOMPARE(readFile(file), before);
        QCOMPARE(userVersion(), 999);
    }

    // With reuseSaved, a second run of the same pictures needs no server: each is placed from the
    // first run's file by a hard link, unless that file is no longer what was saved.
    void reuseSavedNeedsNoServer() {
        PictureServer server;
        QVERIFY(server.start());
        Urls urls;
        QList<QByteArray> names;
        for (int i = 0; i < 5; ++i) {
            const QByteArray name = "reuse" + QByteArray::number(i);
            names << name;
            urls.push_back(
                QString::fromLatin1(server.url("/pic/" + name + "?size=" + QByteArray::number(1000 + i))));
        }
        QTemporaryDir work;
        DownloadSettings s = settings();
        DownloadRun first(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, s);
        const Story one = runToEnd(first);
        QCOMPARE(one.summary.picturesSaved, 5);
        server.stop();
        // One file changed since: it is not reused.
        QVERIFY(writeFile(one.summary.runFolder + "/g/5.jpg", "edited"));

        s.reuseSaved = true;
        DownloadRun second(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, s);
        const Story two = runToEnd(second);
        QVERIFY(two.finished);
        QVERIFY(two.summary.runFolder != one.summary.runFolder);
        QCOMPARE(two.summary.picturesSaved, 4);
        QCOMPARE(two.summary.picturesReused, 4);
        QCOMPARE(two.failures, QStringList{QStringLiteral("0:4:无法连接服务器")});
        for (int i = 0; i < 4; ++i) {
            const QString file = QStringLiteral("/g/%1.jpg").arg(i + 1);
            QVERIFY(readFile(two.summary.runFolder + file) == testPictureBytes(1000 + i, names[i]));
            QCOMPARE(inodeOf(two.summary.runFolder + file), inodeOf(one.summary.runFolder + file));
        }
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
    }

    // The record is shared by programs that record at the same time.
    void twoRunsRecordAtOnce() {
        QTemporaryDir work;
        DownloadSettings s = settings();
        Urls a, b;
        for (int i = 0; i < 40; ++i) {
            a.push_back(picture("size=500"));
            b.push_back(picture(i % 4 == 0 ? "status=404" : "size=700"));
        }
        DownloadRun one(m_pool, lookupOf({{"a", a}}), work.path(), {{0, "a"}}, s);
        DownloadRun two(m_pool, lookupOf({{"b", b}}), work.path(), {{0, "b"}}, s);
        QSignalSpy oneDone(&one, &DownloadRun::finished), twoDone(&two, &DownloadRun::finished);
        one.start();
        two.start();
        QVERIFY(oneDone.count() || oneDone.wait(20000));
        QVERIFY(twoDone.count() || twoDone.wait(20000));
        const auto x = oneDone.first().first().value<DownloadSummary>();
        const auto y = twoDone.first().first().value<DownloadSummary>();
        QVERIFY2(x.recordError.isEmpty() && y.recordError.isEmpty(),
                 qPrintable(x.recordError + y.recordError));
        RunRecord record(s.recordFile);
        auto count = [&](const DownloadSummary &summary, const QString &title,
                         RunRecord::PictureState::State state) {
            int n = 0;
            for (const auto &p : record.picturesOf(*record.runInFolder(summary.runFolder), title))
                n += p.state == state;
            return n;
        };
        QCOMPARE(count(x, "a", RunRecord::PictureState::Saved), 40);
        QCOMPARE(count(y, "b", RunRecord::PictureState::Saved), 30);
        QCOMPARE(count(y, "b", RunRecord::PictureState::Failed), 10);
    }
};

QTEST_GUILESS_MAIN(TestRuns)
#include "tst_runs.moc"
