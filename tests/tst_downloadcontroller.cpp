// The main window's one activity at a time, without a window: a download, a retry or clearing the
// cache, what each shows on the list's rows, and the thumbnails a run has made for the desktop's
// cache.
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/downloadcontroller.h"
#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "catalogue/catalogue.h"
#include "platform/workerpool.h"
#include "record/cachelayout.h"
#include "tests/support/testfiles.h"
#include "tests/support/testhome.h"
#include "thumbnails/thumbnailcache.h"
#include "thumbnails/thumbnailer.h"
#include "tools/pictureserver.h"

namespace {

using Urls = std::vector<std::optional<QString>>;

// The controller over a list of its own, as the main window sets it up, with no window at all.
struct Controlled {
    explicit Controlled(QHash<QString, Urls> galleries)
        : catalogue(std::make_shared<const Catalogue>(fixture("catalogue-edge.mdb"))),
          search(pool, catalogue, list),
          thumbnailer(pool, ThumbnailCache(), {ThumbnailCache::Size::Normal, ThumbnailCache::Size::Large}),
          controller(pool, catalogue, list, search, nullptr, &thumbnailer) {
        controller.setPictureLookup([galleries](const QString &title) { return galleries.value(title); });
        std::vector<ListedGallery> rows;
        for (const QString &title : galleries.keys())
            rows.push_back({int(rows.size()) + 1, title, QString::number(galleries.value(title).size()), {}});
        std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.title < b.title; });
        list.appendRows(rows);
    }
    std::vector<DownloadRow> allRows() const {
        std::vector<DownloadRow> rows;
        for (int r = 0; r < list.rowCount(); ++r)
            rows.push_back({r, list.title(r), list.row(r).number});
        return rows;
    }
    // Starts a download of every row and waits for its end.
    DownloadSummary downloadAll() {
        QSignalSpy finished(&controller, &DownloadController::runFinished);
        if (!controller.download(allRows()) || !finished.wait(30000))
            return {};
        return finished.first().first().value<DownloadSummary>();
    }

    WorkerPool pool;
    std::shared_ptr<const Catalogue> catalogue;
    GalleryListModel list;
    GallerySearch search;
    Thumbnailer thumbnailer;
    DownloadController controller;
};

} // namespace

class TestDownloadController : public QObject {
    Q_OBJECT

    TestHome m_home;
    PictureServer m_server;

    Urls demo(int gallery, int count) const {
        Urls urls;
        for (int n = 1; n <= count; ++n)
            urls.push_back(QString::fromLatin1(
                m_server.url("/demo/" + QByteArray::number(gallery) + "/" + QByteArray::number(n) + ".jpg")));
        return urls;
    }
    void writeSettings(const QByteArray &text) {
        QDir().mkpath(m_home.data("config/pelix"));
        QVERIFY(writeFile(m_home.data("config/pelix/pelix.conf"), text));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_home.enter());
        qRegisterMetaType<DownloadSummary>();
        QVERIFY(m_server.start());
    }
    void cleanupTestCase() { m_home.leave(); }
    void init() { QDir(ThumbnailCache().root()).removeRecursively(); }

    // One activity at a time: while a run goes on, neither another run nor clearing starts, and
    // the reason is given; the activity is known until the run's one end.
    void oneActivityAtATime() {
        PictureServer::Options options;
        options.latency = std::chrono::milliseconds(300);
        PictureServer slow(options);
        QVERIFY(slow.start());
        Urls urls;
        for (int n = 0; n < 4; ++n)
            urls.push_back(QString::fromLatin1(slow.url("/pic/one" + QByteArray::number(n))));
        Controlled c({{"g", urls}});
        QSignalSpy changed(&c.controller, &DownloadController::activityChanged);
        QSignalSpy finished(&c.controller, &DownloadController::runFinished);
        QVERIFY(c.controller.download(c.allRows()));
        QCOMPARE(c.controller.activity(), DownloadController::Activity::Download);
        QVERIFY(!c.controller.busyReason().isEmpty());
        QVERIFY(!c.controller.download(c.allRows()));
        QVERIFY(!c.controller.retryRunFolder(m_home.work("CaChe/x")));
        QVERIFY(!c.controller.clearCache(cacheRootIn(QDir::currentPath())));
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(1).toBool(), false);
        QCOMPARE(c.controller.activity(), DownloadController::Activity::None);
        QVERIFY(c.controller.busyReason().isEmpty());
        QCOMPARE(changed.size(), 2);

        QSignalSpy cleared(&c.controller, &DownloadController::cacheCleared);
        QVERIFY(c.controller.clearCache(cacheRootIn(QDir::currentPath())));
        QCOMPARE(c.controller.activity(), DownloadController::Activity::Clearing);
        QVERIFY(!c.controller.download(c.allRows()));
        QVERIFY(cleared.wait(30000));
        QCOMPARE(c.controller.activity(), DownloadController::Activity::None);
        QCOMPARE(QDir(cacheRootIn(QDir::currentPath())).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
    }

    // A retry of a recorded run (from 下载记录) shows on the list's rows of its galleries' titles as
    // any run does: their statuses start afresh and follow it, and the bar moves; other rows keep
    // what they showed.
    void retryOfARunShowsOnTheRowsOfItsGalleries() {
        const Urls g{QString::fromLatin1(m_server.url("/pic/rg1")),
                     QString::fromLatin1(m_server.url("/pic/rg2?status=404&fail-first=1"))};
        const Urls h{QString::fromLatin1(m_server.url("/pic/rh1"))};
        Controlled c({{"g", g}, {"h", h}});
        const DownloadSummary first = c.downloadAll();
        QCOMPARE(first.picturesFailed, 1);
        const GalleryListModel &list = c.list;
        const auto status = [&list](int row) {
            return list.data(list.index(row, GalleryListModel::Status), Qt::DisplayRole).toString();
        };
        QCOMPARE(status(0), GalleryStatus::failed);
        const QString hBefore = status(1);
        c.list.resetProgress(0);

        QList<int> statusRows;
        connect(&c.list, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex &from) { statusRows << from.row(); });
        QSignalSpy finished(&c.controller, &DownloadController::runFinished);
        QVERIFY(c.controller.retryRunFolder(first.runFolder));
        QCOMPARE(c.controller.activity(), DownloadController::Activity::Retry);
        QVERIFY(finished.wait(30000));
        const auto summary = finished.first().first().value<DownloadSummary>();
        QCOMPARE(summary.picturesSaved, 1);
        QCOMPARE(finished.first().at(1).toBool(), true);
        QVERIFY(statusRows.contains(0));
        QVERIFY(!statusRows.contains(1));
        QVERIFY2(status(0).startsWith(QStringLiteral("√")), qPrintable(status(0)));
        QCOMPARE(status(1), hBefore);
        QCOMPARE(c.list.progressMaximum(), 1);
        QCOMPARE(c.list.progressValue(), 1);
        QVERIFY(c.list.runFolders().contains(first.runFolder));
    }

    // Clearing counts first what it will delete, then deletes it; entries a keeping rule names (a
    // run another program writes) are neither counted nor deleted, and links are counted as
    // themselves, never followed.
    void clearingCountsThenDeletesWhatItMay() {
        Controlled c({});
        const QString root = cacheRootIn(QDir::currentPath());
        QDir(root).removeRecursively();
        QVERIFY(QDir().mkpath(root + "/20260101000000/a"));
        QVERIFY(writeFile(root + "/20260101000000/a/1.jpg", QByteArray(2048, 'x')));
        QVERIFY(QDir().mkpath(root + "/20260102000000"));
        QVERIFY(writeFile(root + "/20260102000000/1.jpg", QByteArray(10, 'y')));
        QVERIFY(QDir().mkpath(root + "/20260103000000/b"));
        QVERIFY(writeFile(root + "/20260103000000/b/1.jpg", QByteArray(999, 'z')));
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.filePath("big.jpg"), QByteArray(100000, 'o')));
        QVERIFY(QFile::link(outside.filePath("big.jpg"), root + "/stray-link"));
        c.controller.setKeep([kept = root + "/20260103000000"](const QString &path) { return path == kept; });

        QSignalSpy counted(&c.controller, &DownloadController::cacheCounted);
        QVERIFY(c.controller.countCache(root));
        QCOMPARE(c.controller.activity(), DownloadController::Activity::Clearing);
        QVERIFY(counted.wait(10000));
        const auto contents = counted.first().first().value<CacheClearing::Contents>();
        QCOMPARE(contents.runFolders, 2);
        QCOMPARE(contents.files, qint64(3)); // two pictures and the link
        QCOMPARE(contents.bytes, qint64(2058));
        QCOMPARE(contents.kept, QStringList{root + "/20260103000000"});
        // Until it is answered, nothing else starts.
        QCOMPARE(c.controller.activity(), DownloadController::Activity::Clearing);
        QVERIFY(!c.controller.download(c.allRows()));
        c.controller.keepCache();
        QCOMPARE(c.controller.activity(), DownloadController::Activity::None);
        QCOMPARE(filesBelow(root).size(), 4);

        QSignalSpy cleared(&c.controller, &DownloadController::cacheCleared);
        QVERIFY(c.controller.clearCache(root));
        QVERIFY(cleared.wait(10000));
        QCOMPARE(cleared.first().first().toStringList(), QStringList());
        QCOMPARE(filesBelow(root), QStringList{"20260103000000/b/1.jpg"});
        QVERIFY(QFileInfo::exists(outside.filePath("big.jpg")));
    }

    // A run whose settings ask for thumbnails has each picture it saves thumbnailed, both sizes,
    // into the desktop's cache, named and tagged for the saved file; asked not to, it writes none.
    void runMakesThumbnails_data() {
        QTest::addColumn<bool>("thumbnails");
        QTest::newRow("thumbnails=true") << true;
        QTest::newRow("thumbnails=false") << false;
    }
    void runMakesThumbnails() {
        QFETCH(bool, thumbnails);
        writeSettings(thumbnails ? "[download]\nthumbnails=true\n" : "[download]\nthumbnails=false\n");
        Controlled c({{"山", demo(1, 4)}, {"猫", demo(6, 3)}});
        const DownloadSummary summary = c.downloadAll();
        QCOMPARE(summary.picturesSaved, 7);
        QTRY_VERIFY_WITH_TIMEOUT(c.thumbnailer.idle(), 60000);
        const ThumbnailCache cache;
        const QStringList saved = filesBelow(summary.runFolder);
        QCOMPARE(saved.size(), 7);
        for (const QString &file : saved) {
            const QString path = summary.runFolder + "/" + file;
            const qint64 mtime = *ThumbnailCache::mtimeOf(path);
            QCOMPARE(bool(cache.read(path, mtime, ThumbnailCache::Size::Normal)), thumbnails);
            QCOMPARE(bool(cache.read(path, mtime, ThumbnailCache::Size::Large)), thumbnails);
        }
        QCOMPARE(c.thumbnailer.counts().made, thumbnails ? 7 : 0);
        if (!thumbnails)
            QVERIFY(!QFileInfo::exists(cache.root()));
    }
};

QTEST_MAIN(TestDownloadController)
#include "tst_downloadcontroller.moc"
