// 5,000 pictures over 100 galleries through the real window, one request in ten misbehaving:
// every picture ends whole on disk or failed in its row, nothing half-written stays, memory
// stays flat and the user-interface thread never stalls.

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/desktopopener.h"
#include "app/gallerylistmodel.h"
#include "app/mainwindow.h"
#include "catalogue/catalogue.h"
#include "download/downloadtypes.h"
#include "platform/workerpool.h"
#include "tests/support/eventloopgap.h"
#include "tests/support/testfiles.h"
#include "tools/pictureserver.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELIX_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELIX_SANITIZED_HEAP 1
#endif
#endif
#ifdef PELIX_SANITIZED_HEAP
// From the sanitizer runtime; GCC ships no header declaring it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Urls = std::vector<std::optional<QString>>;

constexpr int kGalleries = 100;
constexpr int kPerGallery = 50;

// How a request misbehaves, and whether the picture is saved in the end (after retries).
struct Fault {
    const char *query;
    bool saved;
    int share; // out of every 50 faulty pictures
};

// Retries wait 1 s and 2 s (the program's own waits), which the run absorbs: they hold no slot.
const Fault kFaults[] = {
    {"status=404", false, 8},
    {"status=500&fail-first=1", true, 8}, // saved on the first retry
    {"status=503&fail-first=2", true, 4}, // saved on the second
    {"status=500", false, 3},             // given up after the retries
    {"cut=700", false, 7},
    {"extra=300", true, 7}, // the announced bytes are the picture
    {"html=1", false, 7},
    {"loop", false, 5},
    {"stall=1", false, 1}, // 1 s stall limit, three attempts: kept rare
};

struct Picture {
    QByteArray name;
    qint64 size = 0;
    bool saved = true;
    QString url;
};

qint64 vmRssBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// What "memory" means for the flatness check: the resident set normally; under AddressSanitizer
// its quarantine keeps up to 256 MB of freed blocks resident, and under ThreadSanitizer its shadow
// memory grows with every address touched, so the sanitizer's count of the live heap is used.
qint64 heapBytes() {
#ifdef PELIX_SANITIZED_HEAP
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    return vmRssBytes();
#endif
}

double mb(qint64 bytes) {
    return double(bytes) / (1024.0 * 1024.0);
}

// Memory while a run goes: its peak, looked at every 50 ms, and what it was when the run reached
// the first quarter of the list (by then every buffer and pool the run uses is in place), taken
// when the list tells that row's first change.
class MemoryWatch {
public:
    explicit MemoryWatch(const GalleryListModel &list) {
        m_pulse.setInterval(50);
        QObject::connect(&m_pulse, &QTimer::timeout, &m_pulse, [this] {
            ++samples;
            peak = std::max(peak, heapBytes());
            rssPeak = std::max(rssPeak, vmRssBytes());
        });
        QObject::connect(&list, &QAbstractItemModel::dataChanged, &m_pulse,
                         [this, &list](const QModelIndex &first, const QModelIndex &last) {
                             constexpr int row = kGalleries / 4;
                             if (quarter < 0 && m_pulse.isActive() && first.row() <= row &&
                                 row <= last.row() &&
                                 statusText(list.row(row).progress) != GalleryStatus::listed)
                                 quarter = heapBytes();
                         });
    }
    void start() { m_pulse.start(); }
    void stop() {
        m_pulse.stop();
        end = heapBytes();
        rssEnd = vmRssBytes();
    }
    void print() const {
        qInfo("load: RSS start %.1f MB, peak %.1f MB, end %.1f MB", mb(rssStart), mb(rssPeak), mb(rssEnd));
#ifdef PELIX_SANITIZED_HEAP
        qInfo("load: live heap start %.1f MB, first quarter %.1f MB, peak %.1f MB, end %.1f MB", mb(atStart),
              mb(quarter), mb(peak), mb(end));
#endif
    }

    const qint64 atStart = heapBytes(), rssStart = vmRssBytes();
    qint64 quarter = -1, peak = atStart, end = -1, rssPeak = rssStart, rssEnd = -1;
    int samples = 0;

private:
    QTimer m_pulse;
};

// kGalleries × kPerGallery pictures, one in ten of them faulty in the ways of kFaults.
struct LoadPlan {
    std::vector<Picture> pictures;
    QHash<QString, Urls> galleries;
    std::vector<ListedGallery> rows;
    int faulty = 0;
};

LoadPlan planPictures(const PictureServer &server) {
    LoadPlan plan;
    plan.pictures.reserve(kGalleries * kPerGallery);
    std::vector<Fault> cycle;
    for (const Fault &f : kFaults)
        cycle.insert(cycle.end(), size_t(f.share), f);
    for (int g = 0; g < kGalleries; ++g) {
        const QString title = QStringLiteral("load-%1").arg(g, 3, 10, QLatin1Char('0'));
        Urls &urls = plan.galleries[title];
        for (int p = 0; p < kPerGallery; ++p) {
            const int i = g * kPerGallery + p;
            Picture pic;
            pic.name = "L" + QByteArray::number(i);
            pic.size = 1000 + (qint64(i) * 7919) % 16000;
            QByteArray path = "/pic/" + pic.name + "?size=" + QByteArray::number(pic.size);
            if (i % 10 == 7) {
                const Fault &fault = cycle[size_t(plan.faulty++ % cycle.size())];
                pic.saved = fault.saved;
                path = qstrcmp(fault.query, "loop") == 0 ? "/loop/" + QByteArray::number(i * 10)
                                                         : path + "&" + fault.query;
            }
            pic.url = QString::fromLatin1(server.url(path));
            urls.push_back(pic.url);
            plan.pictures.push_back(pic);
        }
        plan.rows.push_back({g + 1, title, QString::number(kPerGallery), {}});
    }
    return plan;
}

// Each picture on its own terms: whole and byte for byte, or absent with its row failed.
void checkEveryPicture(const LoadPlan &plan, const DownloadSummary &summary, const GalleryListModel &list,
                       int &expectSaved) {
    expectSaved = 0;
    for (int g = 0; g < kGalleries; ++g) {
        const QString folder =
            summary.runFolder + QStringLiteral("/load-%1/").arg(g, 3, 10, QLatin1Char('0'));
        bool galleryFailed = false;
        for (int p = 0; p < kPerGallery; ++p) {
            const Picture &pic = plan.pictures[size_t(g * kPerGallery + p)];
            const QString file = folder + QString::number(p + 1) + ".jpg";
            if (pic.saved) {
                ++expectSaved;
                QVERIFY2(readFile(file) == testPictureBytes(pic.size, pic.name), qPrintable(pic.url));
            } else {
                galleryFailed = true;
                QVERIFY2(!QFile::exists(file), qPrintable(pic.url));
            }
        }
        QCOMPARE(statusText(list.row(g).progress),
                 galleryFailed ? GalleryStatus::failed : GalleryStatus::saved(kPerGallery - 1));
    }
}

// Nothing else under the cache: no temporary file left anywhere.
void checkOnlyPictures(const QString &cache, int expectSaved) {
    int files = 0;
    QStringList strays;
    QDirIterator it(cache, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++files;
        if (!path.endsWith(".jpg") || path.contains(".part-"))
            strays << path;
    }
    QCOMPARE(strays, QStringList());
    QCOMPARE(files, expectSaved);
}

// The finishing notice; left unanswered, it goes with the window.
void checkNotice(const DownloadSummary &summary) {
    const QString told =
        QStringLiteral("下载完毕！\n已保存 %1 张，失败 %2 张。")
            .arg(QString::number(summary.picturesSaved), QString::number(summary.picturesFailed));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&told] {
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                    return box->text().startsWith(told);
            return false;
        }(),
        30000);
}

} // namespace

class TestLoad : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;
    QString m_home;

private slots:
    void initTestCase() {
        qRegisterMetaType<DownloadSummary>();
        // The window reads its limits from the user's settings file: a short stall limit here.
        keepUserFilesIn(m_config.path());
        QSettings settings(m_config.filePath("config/pelix/pelix.conf"), QSettings::IniFormat);
        settings.setValue("download/stallSeconds", 1);
        settings.sync();
        DesktopOpener::setHandler([](const QUrl &) { return true; });
        m_home = QDir::currentPath();
    }
    void cleanupTestCase() { QDir::setCurrent(m_home); }

    void fiveThousandPicturesWithFaults() {
        PictureServer server;
        QVERIFY(server.start());
        size_t faultShares = 0;
        for (const Fault &f : kFaults)
            faultShares += size_t(f.share);
        QCOMPARE(faultShares, size_t(50));
        const LoadPlan plan = planPictures(server);
        QCOMPARE(plan.faulty, kGalleries * kPerGallery / 10);
        const QHash<QString, Urls> &galleries = plan.galleries;

        QTemporaryDir work;
        QVERIFY(QDir::setCurrent(work.path()));
        WorkerPool pool;
        const auto db =
            std::make_shared<const Catalogue>(QStringLiteral(PELIX_FIXTURES "/catalogue-edge.mdb"));
        MainWindow w(pool, db);
        QSignalSpy loaded(&w, &MainWindow::catalogueLoaded);
        w.setPictureLookup([galleries](const QString &title) { return galleries.value(title); });
        w.show();
        QVERIFY(loaded.wait(10000));
        w.galleryList().appendRows(plan.rows);
        QCOMPARE(w.galleryList().rowCount(), kGalleries);

        // The user-interface thread's pulse, and memory.
        EventLoopGap gap;
        QElapsedTimer clock;
        const GalleryListModel &list = w.galleryList();
        MemoryWatch memory(list);
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        clock.start();
        gap.reset();
        memory.start();
        w.findChild<QPushButton *>("downloadButton")->click();
        QVERIFY(ended.wait(110000));
        memory.stop();
        const qint64 wallMs = clock.elapsed();
        const auto summary = ended.first().first().value<DownloadSummary>();

        qInfo("load: %d pictures in %d galleries, %d faulty; wall %.1f s; longest UI gap %lld ms of "
              "its own work (%lld ms on the clock)",
              int(plan.pictures.size()), kGalleries, plan.faulty, double(wallMs) / 1000.0, gap.longestMs(),
              gap.longestWallMs());
        memory.print();
        qInfo("load: saved %d, failed %d", summary.picturesSaved, summary.picturesFailed);

        QVERIFY2(summary.error.isEmpty(), qPrintable(summary.error));
        QVERIFY(!summary.stopped);
        QCOMPARE(summary.galleries, kGalleries);
        QCOMPARE(summary.picturesSaved + summary.picturesFailed, kGalleries * kPerGallery);

        int expectSaved = 0;
        checkEveryPicture(plan, summary, list, expectSaved);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(summary.picturesSaved, expectSaved);
        checkOnlyPictures(work.filePath("CaChe"), expectSaved);
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(gap.longestMs() < EventLoopGap::kLimitMs, qPrintable(QString::number(gap.longestMs())));
        // Flat: what the run holds is a few pictures in flight, eight 128 KiB transfer buffers and
        // the server's bodies being sent, all in place by the first quarter. A leak of one body
        // per picture over the last three quarters would add 3,750 × 8.5 KB ≈ 32 MB; allocator
        // slack across the server's threads stays well under 16 MB.
        QVERIFY2(memory.quarter > 0,
                 qPrintable(QStringLiteral("quarter %1 after %2 samples, row %3 %4")
                                .arg(QString::number(memory.quarter), QString::number(memory.samples),
                                     QString::number(kGalleries / 4),
                                     statusText(list.row(kGalleries / 4).progress))));
        const qint64 growth = memory.end - memory.quarter;
        qInfo("load: memory from the first quarter to the end: %+.1f MB", mb(growth));
        QVERIFY2(growth < 16 * 1024 * 1024, qPrintable(QString::number(mb(growth))));

        checkNotice(summary);
    }
};

QTEST_MAIN(TestLoad)
#include "tst_load.moc"
