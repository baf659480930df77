// Runs you can trust: a folder of their own, one download per title, folders only for the
// galleries reached, a reason for every failure, the record of every run, retrying what failed
// and reusing what an earlier run saved. Against the picture server on 127.0.0.1.
#include <fcntl.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "download/downloadrules.h"
#include "download/downloadrun.h"
#include "platform/jettable.h"
#include "platform/processidentity.h"
#include "platform/workerpool.h"
#include "record/cachelayout.h"
#include "record/recordschema.h"
#include "record/runrecord.h"
#include "record/runverification.h"
#include "tests/support/downloadstory.h"
#include "tests/support/testfiles.h"
#include "tests/support/testpictures.h"
#include "tools/pictureserver.h"

using namespace std::chrono_literals;

static const QString kClosedPort = QStringLiteral("http://127.0.0.1:9/pic/nothing-here");

static QByteArray sha256Of(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The test's own connections to a record go around the record's lock on Qt's list of connections
// (record/runrecord.cpp). A run's job may still be closing its record after the run has told its
// end; had the two met on Qt's lock, it would hand its waiting state between the threads in a way
// ThreadSanitizer cannot follow, and report it. The test's connections wait for the jobs to end.
static bool jobsEnded(const WorkerPool &pool) {
    return QTest::qWaitFor([&] { return pool.running() == 0; }, 30000);
}

// Runs `statements` on the record file through a connection of its own.
static QString executeOn(const WorkerPool &pool, const QString &file, const QStringList &statements) {
    if (!jobsEnded(pool))
        return QStringLiteral("a job of the pool did not end");
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "edit");
        db.setDatabaseName(file);
        if (!db.open())
            return db.lastError().text();
        QSqlQuery q(db);
        for (const QString &statement : statements)
            if (!q.exec(statement)) {
                error = statement + ": " + q.lastError().text();
                break;
            }
    }
    QSqlDatabase::removeDatabase("edit");
    return error;
}

static int versionOf(const WorkerPool &pool, const QString &file) {
    int version = -1;
    if (!jobsEnded(pool))
        return version;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "version");
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec("PRAGMA user_version") && q.next())
                version = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase("version");
    return version;
}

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
        QCOMPARE(failureText(pictures[0].failure), reason);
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
    // have the shape this program makes (a run folder inside CaChe, gallery folders right inside
    // it, "<n>.jpg" files right inside those) first, and such a record is refused with its reason.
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
        QTest::newRow("file not a picture's") << "file"
                                              << "%1/g/notes.txt";
        // The whole run moved by the record: its folder, a gallery and a file (an existing one).
        QTest::newRow("run folder elsewhere") << "run"
                                              << "%2/sub/notes.txt";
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
        const QString path = QString(value).replace("%1", runFolder).replace("%2", outside.path());
        {
            QVERIFY(jobsEnded(m_pool));
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "edit");
            db.setDatabaseName(s.recordFile);
            QVERIFY(db.open());
            QSqlQuery edit(db);
            if (column == u"run") {
                QVERIFY(QDir().mkpath(outside.filePath("sub")) && writeFile(path, "mine"));
                QVERIFY(edit.exec(QStringLiteral("UPDATE runs SET folder = '%1'").arg(outside.path())));
                QVERIFY(edit.exec(
                    QStringLiteral("UPDATE galleries SET folder = '%1'").arg(outside.filePath("sub"))));
                QVERIFY(edit.exec(QStringLiteral("UPDATE pictures SET file = '%1'").arg(path)));
            } else {
                QVERIFY(edit.exec(QStringLiteral("UPDATE %1 SET %2 = '%3'")
                                      .arg(column == u"file" ? "pictures" : "galleries", column, path)));
            }
        }
        QSqlDatabase::removeDatabase("edit");

        DownloadRun retry(m_pool, RetryRequest{{}, column == u"run" ? outside.path() : runFolder}, s);
        const Story story = runToEnd(retry);
        QVERIFY(story.finished);
        QVERIFY2(story.summary.error.contains(QStringLiteral("不在下载文件夹")),
                 qPrintable(story.summary.error));
        QCOMPARE(story.summary.picturesSaved + story.summary.picturesFailed, 0);
        QCOMPARE(m_server.requestsFor("/pic/" + name), asked);
        const QStringList left = column == u"run" ? QStringList{"sub", "sub/notes.txt"} : QStringList();
        QCOMPARE(treeOf(outside.path()), left);
        if (column == u"run")
            QCOMPARE(readFile(path), QByteArray("mine"));
        QCOMPARE(treeOf(work.path()).filter(QRegularExpression("x\\.jpg|pwned")), QStringList());
    }

    // A record the previous version wrote is brought forward in place the first time it is
    // opened, and its runs can be retried; one from a newer version is refused and left as it is.
    void recordsOfOtherVersions() {
        QTemporaryDir work;
        const QString file = work.filePath("runs.sqlite");
        QVERIFY(QFile::copy(fixture("runs-v1.sqlite"), file));
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(versionOf(m_pool, file), 1);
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
        QVERIFY(versionOf(m_pool, file) > 1);

        // From a newer program: refused with its reason, not a byte changed.
        {
            QVERIFY(jobsEnded(m_pool));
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
        QCOMPARE(versionOf(m_pool, file), 999);
    }

    // With reuseSaved, a second run of the same pictures needs no server: each is placed from the
    // first run's file by a hard link, unless that file is no longer what was saved, in size or,
    // at the same size, in content. Every saved picture is recorded with its digest, a placed one
    // with that of the file it was placed from.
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
        {
            RunRecord record(s.recordFile);
            const auto pictures = record.picturesOf(*record.runInFolder(one.summary.runFolder), "g");
            QCOMPARE(int(pictures.size()), 5);
            for (int i = 0; i < 5; ++i)
                QCOMPARE(pictures[size_t(i)].sha256, sha256Of(testPictureBytes(1000 + i, names[i])));
        }
        // Two files changed since: one to another size, one to other bytes of the same size.
        QVERIFY(writeFile(one.summary.runFolder + "/g/5.jpg", "edited"));
        QByteArray sameSize = testPictureBytes(1003, names[3]);
        sameSize[500] = char(sameSize[500] ^ 0x55);
        QVERIFY(writeFile(one.summary.runFolder + "/g/4.jpg", sameSize));

        s.reuseSaved = true;
        DownloadRun second(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, s);
        const Story two = runToEnd(second);
        QVERIFY(two.finished);
        QVERIFY(two.summary.runFolder != one.summary.runFolder);
        QCOMPARE(two.summary.picturesSaved, 3);
        QCOMPARE(two.summary.picturesReused, 3);
        QCOMPARE(two.failuresByPlace(),
                 (QStringList{QStringLiteral("0:3:无法连接服务器"), QStringLiteral("0:4:无法连接服务器")}));
        for (int i = 0; i < 3; ++i) {
            const QString file = QStringLiteral("/g/%1.jpg").arg(i + 1);
            QVERIFY(readFile(two.summary.runFolder + file) == testPictureBytes(1000 + i, names[i]));
            QCOMPARE(inodeOf(two.summary.runFolder + file), inodeOf(one.summary.runFolder + file));
        }
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
        RunRecord record(s.recordFile);
        const auto placed = record.picturesOf(*record.runInFolder(two.summary.runFolder), "g");
        for (int i = 0; i < 3; ++i)
            QCOMPARE(placed[size_t(i)].sha256, sha256Of(testPictureBytes(1000 + i, names[i])));
        const std::vector<RunRecord::RunOverview> runs = record.runs();
        QCOMPARE(runs.front().folder, two.summary.runFolder);
        QCOMPARE(runs.front().reused, 3);
        QCOMPARE(runs.back().reused, 0);
    }

    // An earlier copy whose stamp (size, modification time, inode, change time) is the one recorded
    // with its digest is trusted without being read; one whose stamp changed is read. Shown with a
    // record whose digest no longer matches the bytes: trusted, the copy is placed all the same;
    // touched since (its times changed, its bytes not), it is read, found wrong and not placed.
    void reuseTrustsAnUnchangedStamp_data() {
        QTest::addColumn<bool>("touched");
        QTest::addColumn<int>("reused");
        QTest::newRow("stamp unchanged: trusted") << false << 1;
        QTest::newRow("touched since: read and refused") << true << 0;
    }
    void reuseTrustsAnUnchangedStamp() {
        QFETCH(bool, touched);
        QFETCH(int, reused);
        PictureServer server;
        QVERIFY(server.start());
        const QString url = QString::fromLatin1(server.url("/pic/stamp?size=2000"));
        QTemporaryDir work;
        DownloadSettings s = settings();
        DownloadRun first(m_pool, lookupOf({{"g", {url}}}), work.path(), {{0, "g"}}, s);
        const Story one = runToEnd(first);
        QCOMPARE(one.summary.picturesSaved, 1);
        server.stop();
        QCOMPARE(
            executeOn(m_pool, s.recordFile, {QStringLiteral("UPDATE pictures SET sha256 = zeroblob(32)")}),
            QString());
        if (touched) {
            const QByteArray path = QFile::encodeName(one.summary.runFolder + "/g/1.jpg");
            const struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
            QCOMPARE(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
        }
        s.reuseSaved = true;
        DownloadRun second(m_pool, lookupOf({{"g", {url}}}), work.path(), {{0, "g"}}, s);
        const Story two = runToEnd(second);
        QCOMPARE(two.summary.picturesReused, reused);
        QCOMPARE(two.summary.picturesSaved, reused);
        QCOMPARE(QFile::exists(two.summary.runFolder + "/g/1.jpg"), reused == 1);
        QCOMPARE(temporaryFilesIn(work.path()), QStringList());
    }

    // A record the previous version (schema 3) wrote, with a failure of each kind of words, is
    // brought forward in place: its words become codes that give the same words back, its digests
    // and files read as they were, and its saved pictures can be found again for reuse.
    void recordOfTheLastVersionIsUpgradedInPlace() {
        QTemporaryDir work;
        const QString file = work.filePath("runs.sqlite");
        QVERIFY(QFile::copy(fixture("runs-v3.sqlite"), file));
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(versionOf(m_pool, file), 3);
        RunRecord record(file);
        QCOMPARE(versionOf(m_pool, file), kSchemaVersion);
        const QString folder = QStringLiteral("/tmp/v3make/work/CaChe/20261216120135");
        const std::vector<RunRecord::RunOverview> runs = record.runs();
        QCOMPARE(int(runs.size()), 1);
        QCOMPARE(runs[0].folder, folder);
        QCOMPARE((QList<int>{runs[0].galleries, runs[0].pictures, runs[0].saved, runs[0].failed}),
                 (QList<int>{8, 47, 43, 4}));
        QStringList failures;
        for (const RunRecord::PictureState &p : record.picturesOfRun(runs[0].id))
            if (p.state == RunRecord::PictureState::Failed)
                failures << QStringLiteral("%1:%2:%3:%4:%5")
                                .arg(QString::number(p.gallery), QString::number(p.position),
                                     QString::number(int(p.failure.code)), QString::number(p.failure.number),
                                     failureText(p.failure));
        QCOMPARE(failures,
                 (QStringList{QStringLiteral("0:2:1:0:无法连接服务器"),
                              QStringLiteral("1:0:2:403:HTTP 403（服务器拒绝：可能需要 Referer 或 Cookie）"),
                              QStringLiteral("2:1:15:0:校验：文件缺失"),
                              QStringLiteral("3:2:10:0:无法写入：Read-only file system")}));
        const std::vector<RunRecord::PictureState> lost =
            record.picturesOf(runs[0].id, QStringLiteral("失联的相册"));
        QCOMPARE(lost[0].file, folder + QStringLiteral("/失联的相册/1.jpg"));
        QCOMPARE(lost[0].url, QStringLiteral("http://127.0.0.1:18734/demo/lost/1.jpg"));
        QVERIFY(lost[0].sha256.startsWith("8bf8e590") && lost[0].sha256.size() == 64);
        const std::vector<RunRecord::SavedCopy> copies =
            record.savedCopies("http://127.0.0.1:18734/demo/lost/1.jpg");
        QCOMPARE(copies.size(), size_t(1));
        QCOMPARE(copies[0].file, lost[0].file);
        QCOMPARE(copies[0].sha256, lost[0].sha256);
        QVERIFY(!copies[0].stamp); // not recorded then: such a copy is read before it is trusted
        QCOMPARE(record.unsaved(runs[0].id).size(), size_t(4));
        QCOMPARE(record.unsaved(runs[0].id)[0].plan.toFetch[0].url,
                 QByteArray("http://127.0.0.1:9/demo/lost/3.jpg"));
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

    // The record is written beside the transfers, not in their way: while another program holds
    // the record's write lock, the run goes on saving its pictures, and once it lets go every
    // ending is written, with no error.
    void picturesGoOnWhileAnotherProgramHoldsTheRecord() {
        QTemporaryDir work;
        const DownloadSettings s = settings();
        UniquePictures held{m_server, "held"};
        Urls urls{picture("size=900")};
        for (int i = 0; i < 11; ++i)
            urls.push_back(held("size=900"));
        m_server.hold("/pic/held");
        auto letGo = qScopeGuard([&] { m_server.release(); });
        DownloadRun run(m_pool, lookupOf({{"g", urls}}), work.path(), {{0, "g"}}, s);
        QSignalSpy saved(&run, &DownloadRun::pictureSaved), done(&run, &DownloadRun::finished);
        run.start();
        // The first picture is saved: its gallery is in the record.
        QVERIFY(saved.wait(20000));
        QString heldError;
        {
            QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-program");
            other.setDatabaseName(s.recordFile);
            other.setConnectOptions("QSQLITE_BUSY_TIMEOUT=10000");
            QVERIFY(other.open());
            QSqlQuery q(other);
            QVERIFY2(q.exec("BEGIN IMMEDIATE"), qPrintable(q.lastError().text()));
            m_server.release();
            QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 12, 30000);
            if (!q.exec("ROLLBACK"))
                heldError = q.lastError().text();
        }
        QSqlDatabase::removeDatabase("other-program");
        QVERIFY2(heldError.isEmpty(), qPrintable(heldError));
        QVERIFY(done.count() || done.wait(20000));
        const auto summary = done.first().first().value<DownloadSummary>();
        QVERIFY2(summary.recordError.isEmpty(), qPrintable(summary.recordError));
        QCOMPARE(summary.picturesSaved, 12);
        RunRecord record(s.recordFile, RunRecord::ReadOnly);
        const std::vector<RunRecord::PictureState> pictures =
            record.picturesOf(*record.runInFolder(summary.runFolder), "g");
        QCOMPARE(int(pictures.size()), 12);
        for (const RunRecord::PictureState &p : pictures)
            QCOMPARE(p.state, RunRecord::PictureState::Saved);
    }

    // A host that answers every address with its one "not allowed" picture: byte-identical
    // pictures from four addresses of it are kept but flagged, told as they are found (the first
    // ones too), named in the notice, and fetched again by a retry, which gets the real ones once
    // the host serves them. A gallery that really shows one picture twice is not flagged.
    void standInPicturesAreFlaggedAndFetchedAgain() {
        QTemporaryDir work;
        QList<QByteArray> walled;
        Urls wall;
        for (int i = 0; i < 4; ++i) {
            QByteArray name;
            wall.push_back(picture("size=1500&placeholder=1", &name));
            walled << name;
        }
        QByteArray same;
        const QString twice = picture("size=2500", &same);
        const Urls repeat{twice, twice + "&again=1", picture("size=800")};
        const DownloadSettings s = settings();
        DownloadRun run(m_pool, lookupOf({{"墙", wall}, {"重复", repeat}}), work.path(),
                        {{0, "墙"}, {1, "重复"}}, s);
        QSignalSpy suspected(&run, &DownloadRun::pictureSuspected);
        const Story story = runToEnd(run);
        QVERIFY(story.finished);
        QCOMPARE(story.summary.picturesSaved, 7);
        QCOMPARE(story.summary.picturesFailed, 0);
        QCOMPARE(story.summary.picturesSuspect, 4);
        QCOMPARE(story.summary.suspectGalleries, QStringList{"墙"});
        QCOMPARE(story.summary.suspectHosts, QStringList{"127.0.0.1"});
        QList<int> positions;
        for (const QList<QVariant> &told : suspected) {
            QCOMPARE(told.at(1).toString(), QStringLiteral("墙"));
            QCOMPARE(told.at(3).toString(), *wall[size_t(told.at(2).toInt())]);
            positions << told.at(2).toInt();
        }
        std::sort(positions.begin(), positions.end());
        QCOMPARE(positions, (QList<int>{0, 1, 2, 3}));
        const QString notice = endingText(story.summary);
        QVERIFY2(notice.contains(QStringLiteral("疑似占位图 4 张：127.0.0.1")) &&
                     notice.contains(QStringLiteral("墙")),
                 qPrintable(notice));
        const QString folder = story.summary.runFolder;
        for (int i = 1; i <= 4; ++i)
            QVERIFY(readFile(folder + QStringLiteral("/墙/%1.jpg").arg(i)) ==
                    testPictureBytes(1500, "placeholder"));
        {
            RunRecord record(s.recordFile);
            const qint64 id = *record.runInFolder(folder);
            for (const RunRecord::PictureState &p : record.picturesOf(id, "墙"))
                QVERIFY(p.suspect && p.state == RunRecord::PictureState::Saved);
            for (const RunRecord::PictureState &p : record.picturesOf(id, "重复"))
                QVERIFY(!p.suspect);
            QCOMPARE(record.runs().front().suspect, 4);
            QCOMPARE(record.runs().front().state, RunRecord::RunState::Done);
        }

        DownloadRun retry(m_pool, RetryRequest{{}, folder}, s);
        const Story again = runToEnd(retry);
        QVERIFY(again.finished);
        QCOMPARE(again.summary.picturesSaved, 4);
        QCOMPARE(again.summary.picturesSuspect, 0);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(m_server.requestsFor("/pic/" + walled[i]), 2);
            QVERIFY(readFile(folder + QStringLiteral("/墙/%1.jpg").arg(i + 1)) ==
                    testPictureBytes(1500, walled[i]));
        }
        QCOMPARE(m_server.requestsFor("/pic/" + same),
                 2); // the two addresses of the repeated picture, once each
        RunRecord record(s.recordFile);
        QCOMPARE(record.runs().front().suspect, 0);
        QCOMPARE(record.unsaved(*record.runInFolder(folder)).size(), size_t(0));
    }

    // A stand-in that comes back on a retry keeps its mark: the retry starts from the digests the
    // run flagged, so two addresses that give those bytes again are suspect at once (a run of its
    // own would need three), and stay due for the next retry, which gets the real pictures.
    void standInThatComesBackKeepsItsMark() {
        QTemporaryDir work;
        Urls wall;
        QList<QByteArray> names;
        for (int i = 0; i < 6; ++i) {
            QByteArray name;
            wall.push_back(picture(i < 4 ? "size=1500&placeholder=1" : "size=1500&placeholder=2", &name));
            names << name;
        }
        const DownloadSettings s = settings();
        DownloadRun run(m_pool, lookupOf({{"墙", wall}}), work.path(), {{0, "墙"}}, s);
        const Story first = runToEnd(run);
        QCOMPARE(first.summary.picturesSuspect, 6);
        const QString folder = first.summary.runFolder;
        auto suspects = [&] {
            QList<int> positions;
            RunRecord record(s.recordFile);
            for (const RunRecord::PictureState &p : record.picturesOf(*record.runInFolder(folder), "墙"))
                if (p.suspect)
                    positions << p.position;
            return positions;
        };

        DownloadRun retry(m_pool, RetryRequest{{}, folder}, s);
        const Story again = runToEnd(retry);
        QCOMPARE(again.summary.picturesSaved, 6);
        QCOMPARE(again.summary.picturesSuspect, 2);
        QCOMPARE(suspects(), (QList<int>{4, 5}));
        for (int i = 0; i < 4; ++i)
            QVERIFY(readFile(folder + QStringLiteral("/墙/%1.jpg").arg(i + 1)) ==
                    testPictureBytes(1500, names[i]));

        DownloadRun last(m_pool, RetryRequest{{}, folder}, s);
        const Story third = runToEnd(last);
        QCOMPARE(third.summary.picturesSaved, 2);
        QCOMPARE(third.summary.picturesSuspect, 0);
        QCOMPARE(suspects(), QList<int>());
        for (int i = 4; i < 6; ++i)
            QVERIFY(readFile(folder + QStringLiteral("/墙/%1.jpg").arg(i + 1)) ==
                    testPictureBytes(1500, names[i]));
    }

    // A run is told apart from one whose program died by the program it names: this process,
    // running, is; a process id whose process started at another moment (the id came back for
    // another) and a run recorded without one are not.
    void aRunGoingOnIsToldFromOneWhoseProgramDied() {
        QTemporaryDir work;
        const DownloadSettings s = settings();
        DownloadRun run(m_pool, lookupOf({{"g", {picture("size=100&delay-ms=1500")}}}), work.path(),
                        {{0, "g"}}, s);
        QSignalSpy ready(&run, &DownloadRun::galleryPlanned), finished(&run, &DownloadRun::finished);
        run.start();
        QVERIFY(ready.wait(10000));
        QCOMPARE(RunRecord(s.recordFile).runs().front().state, RunRecord::RunState::Running);
        QVERIFY(finished.wait(10000));
        QCOMPARE(RunRecord(s.recordFile).runs().front().state, RunRecord::RunState::Done);

        const QStringList me = ProcessIdentity::current().split(':');
        QCOMPARE(me.size(), 3);
        QVERIFY(ProcessIdentity::isRunning(ProcessIdentity::current()));
        const QString reborn = QStringList{me[0], me[1], me[2] + "0"}.join(':');
        for (const QString &owner : {ProcessIdentity::current(), reborn, QString()}) {
            QCOMPARE(executeOn(m_pool, s.recordFile,
                               {QStringLiteral("UPDATE runs SET state = 'running', owner = %1")
                                    .arg(owner.isEmpty() ? "NULL" : "'" + owner + "'")}),
                     QString());
            QCOMPARE(RunRecord(s.recordFile).runs().front().state, owner == ProcessIdentity::current()
                                                                       ? RunRecord::RunState::Running
                                                                       : RunRecord::RunState::Interrupted);
        }
    }

    // A record the first version of the program wrote (two demo downloads, 46 pictures saved and
    // 1 failed each, in tests/fixtures/runs-v1.sqlite) is brought to the newest version on first
    // open, in place: its runs are listed, verified by size (it has no digests) and retried. Its
    // paths and addresses name the machine it was made on: they are moved here through SQL, which
    // leaves its version alone, and its pictures are the demo server's.
    void recordOfTheFirstVersionIsUpgradedInPlace() {
        QTemporaryDir work;
        const DownloadSettings s = settings();
        QVERIFY(QFile::copy(fixture("runs-v1.sqlite"), s.recordFile));
        QVERIFY(QFile::setPermissions(s.recordFile, QFile::ReadOwner | QFile::WriteOwner));
        const QString made = "/tmp/v1make/work", here = work.path(), demo = m_server.url("");
        QCOMPARE(
            executeOn(
                m_pool, s.recordFile,
                {QStringLiteral("UPDATE runs SET folder = replace(folder, '%1', '%2'), "
                                "working_directory = replace(working_directory, '%1', '%2')")
                     .arg(made, here),
                 QStringLiteral("UPDATE galleries SET folder = replace(folder, '%1', '%2')").arg(made, here),
                 QStringLiteral("UPDATE pictures SET file = replace(file, '%1', '%2'), url = replace(url, "
                                "'http://127.0.0.1:18734', '%3'), source_url = replace(source_url, "
                                "'http://127.0.0.1:18734', '%3')")
                     .arg(made, here, demo)}),
            QString());
        QCOMPARE(versionOf(m_pool, s.recordFile), 1);
        const QString runFolder = here + "/CaChe/20261215170749";
        {
            // The second run's pictures, as many bytes as it recorded: without digests, the size
            // is all a check can compare, and the demo server paints its pictures differently now.
            QVERIFY(jobsEnded(m_pool));
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "files");
            db.setDatabaseName(s.recordFile);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("SELECT file, url, bytes FROM pictures WHERE run = 2 AND state = 'saved'"));
            while (q.next()) {
                const QString file = q.value(0).toString();
                QVERIFY(QDir().mkpath(QFileInfo(file).path()));
                QVERIFY(writeFile(file, testPictureBytes(q.value(2).toLongLong(), q.value(1).toByteArray())));
            }
        }
        QSqlDatabase::removeDatabase("files");
        {
            RunRecord record(s.recordFile);
            QCOMPARE(versionOf(m_pool, s.recordFile), kSchemaVersion);
            const std::vector<RunRecord::RunOverview> runs = record.runs();
            QCOMPARE(int(runs.size()), 2);
            QCOMPARE(runs[0].folder, runFolder);
            QCOMPARE(runs[1].folder, here + "/CaChe/20261215170748");
            for (const RunRecord::RunOverview &r : runs) {
                QCOMPARE(r.state, RunRecord::RunState::Incomplete);
                QCOMPARE((QList<int>{r.galleries, r.pictures, r.saved, r.failed, r.reused, r.suspect}),
                         (QList<int>{8, 47, 46, 1, 0, 0}));
            }
            QCOMPARE(runs[0].started, QDateTime(QDate(2026, 12, 15), QTime(17, 7, 49, 930), Qt::UTC));
            QCOMPARE(record.galleriesOf(runs[0].id).front().number, 1); // not recorded then: its place
            const Verification v = verifyRun(record, runFolder);
            QCOMPARE(v.pictures, 46);
            QCOMPARE(v.withoutDigest, 46);
            QVERIFY2(v.allMatch(), qPrintable(verificationSummary(v)));
            QVERIFY(verificationSummary(v).contains(QStringLiteral("只比较了大小")));
            // The first run's folder is not here: every picture of it is missing.
            QCOMPARE(verifyRun(record, runs[1].folder).count(VerifyProblem::Kind::Missing), 46);
        }
        // One picture gone: found, marked, and fetched again with the one that failed before.
        QVERIFY(QFile::remove(runFolder + "/古镇小巷/2.jpg"));
        {
            RunRecord record(s.recordFile);
            QCOMPARE(markForRepair(record, verifyRun(record, runFolder)), 1);
        }
        DownloadRun retry(m_pool, RetryRequest{{}, runFolder}, s);
        const Story story = runToEnd(retry);
        QCOMPARE(story.summary.picturesSaved, 1);
        QCOMPARE(story.summary.picturesFailed, 1); // 失联的相册 第 3 张, on a closed port
        QVERIFY(readFile(runFolder + "/古镇小巷/2.jpg") == demoPictureJpeg("7", 2));
        RunRecord record(s.recordFile);
        const Verification v = verifyRun(record, runFolder);
        QVERIFY(v.allMatch());
        QCOMPARE(v.withoutDigest, 45); // the picture fetched now has its digest
    }

    // A record from a newer program is refused with its reason and left exactly as it was.
    void recordOfANewerVersionIsRefusedUntouched() {
        QTemporaryDir work;
        const QString file = work.filePath("runs.sqlite");
        QCOMPARE(executeOn(m_pool, file,
                           {"CREATE TABLE runs(id INTEGER PRIMARY KEY, what TEXT)",
                            "INSERT INTO runs VALUES(1, 'from the future')", "PRAGMA user_version=7"}),
                 QString());
        const QByteArray before = readFile(file);
        const QStringList files = QDir(work.path()).entryList(QDir::Files);
        QString refusal;
        try {
            RunRecord record(file);
        } catch (const RecordError &e) {
            refusal = e.message();
        }
        QVERIFY2(refusal.contains(QStringLiteral("更新版本")) && refusal.contains(QStringLiteral("格式 7")),
                 qPrintable(refusal));
        QVERIFY(readFile(file) == before);
        QCOMPARE(QDir(work.path()).entryList(QDir::Files), files); // no journal left either
    }
};

QTEST_GUILESS_MAIN(TestRuns)
#include "tst_runs.moc"
