/*
 * Runs gallery searches against catalogue files and checks what lands in the list model and which
 * signals are emitted. Each case builds its own pool, catalogue, list and search, starts a query,
 * then waits on a signal spy, which runs the event loop meanwhile. Where whole rows are compared,
 * the expected ones come from asking the catalogue's index directly for the same keyword.
 */
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "catalogue/catalogue.h"
#include "catalogue/galleryrules.h"
#include "platform/workerpool.h"
#include "tests/support/testfiles.h"

class TestGallerySearch : public QObject {
    Q_OBJECT

private slots:
    void fillsTheListWithCounters() {
        // Locals are destroyed in reverse order, so the search goes before the list, catalogue
        // handle and pool it was given.
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(fixture("catalogue-edge.mdb"));
        GalleryListModel list;
        GallerySearch search(pool, db, list);
        QSignalSpy done(&search, &GallerySearch::finished);
        search.query(QString());
        QVERIFY(done.wait(10000));
        QCOMPARE(list.rows(), listGalleries(db->index()->searchGalleries(QString())).rows);
        QCOMPARE(list.rowCount(), 24);
        QCOMPARE(list.galleriesCounter(), QStringLiteral("24"));
        QCOMPARE(list.picturesCounter(), QStringLiteral("90"));
        QCOMPARE(list.rows().front().title, QStringLiteral("春天的花"));
        QCOMPARE(statusText(list.rows().front().progress), QStringLiteral(" - "));

        // Nothing found: empty list, both counters back to "0".
        search.query("no such title");
        // wait() needs a new emission, so the signal already recorded for the first query cannot
        // satisfy it.
        QVERIFY(done.wait(10000));
        QCOMPARE(list.rowCount(), 0);
        QCOMPARE(list.galleriesCounter(), QStringLiteral("0"));
        QCOMPARE(list.picturesCounter(), QStringLiteral("0"));
    }

    void newerQuerySupersedesRunningOne() {
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(fixture("catalogue-edge.mdb"));
        GalleryListModel list;
        GallerySearch search(pool, db, list);
        QSignalSpy done(&search, &GallerySearch::finished);
        QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
        const QStringList keywords{"", "a", "abc", "", "x", "O'", "", "."};
        // Nothing here returns to the event loop, so all eight queries are issued before the test
        // thread handles a queued event.
        for (const QString &k : keywords)
            search.query(k);
        QVERIFY(done.wait(60000));
        // Every superseded search has ended; rows it had posted would be waiting to run, and run here.
        QTRY_COMPARE_WITH_TIMEOUT(pool.running(), size_t(0), 60000);
        QCoreApplication::processEvents();
        // Eight queries, one finished signal: the seven superseded ones must end silently, and the
        // rows must be those for ".", the last keyword.
        QCOMPARE(done.count(), 1);
        QCOMPARE(list.rows(), listGalleries(db->index()->searchGalleries(".")).rows);
    }

    void unreadableCatalogueIsReportedNotEmpty() {
        QTemporaryDir dir;
        WorkerPool pool;
        // No such file exists yet; the error is expected from the search, not from this
        // construction.
        const auto db = std::make_shared<const Catalogue>(dir.filePath("data.mdb"));
        GalleryListModel list;
        GallerySearch search(pool, db, list);
        QSignalSpy failed(&search, &GallerySearch::failed);
        QSignalSpy done(&search, &GallerySearch::finished);
        search.query("x");
        QVERIFY(failed.wait(10000));
        QVERIFY(failed.first().first().toString().contains(dir.filePath("data.mdb")));
        QCOMPARE(done.count(), 0);

        // The next search tries again and finds the catalogue that appeared meanwhile.
        QVERIFY(QFile::copy(fixture("catalogue-edge.mdb"), dir.filePath("data.mdb")));
        // The same Catalogue object is used again, so a failed opening must not be remembered.
        search.query("x");
        QVERIFY(done.wait(10000));
        QCOMPARE(list.rowCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestGallerySearch)
#include "tst_gallerysearch.moc"
