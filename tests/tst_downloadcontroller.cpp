// The main window's one activity at a time, without a window: a download, a retry or clearing the
// cache, what each shows on the list's rows, and the thumbnails a run has made for the desktop's
// cache.
#include <QDir>
#include <QSignalSpy>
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
        : catalogue(fixture("catalogue-edge.mdb")), search(pool, catalogue, list),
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

    Catalogue catalogue;
    WorkerPool pool; // after the catalogue: waits for the workers still reading it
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
