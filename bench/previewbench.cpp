// The gallery preview over 500 pictures of 1920x1080 JPEG on disk:
//
//   preview-bench [--pictures DIR] [--count N] [--xping PROGRAM]
//
// Opens the preview window of a recorded gallery in fresh processes, --runs times each (five by
// default; medians are printed): left alone and scrolled all the while (40 pixels every 16 ms,
// down and back up) with no thumbnail in the desktop's cache, and left alone just after a run,
// its thumbnails made into the cache as a run makes them while it downloads. For each it
// prints the time from opening to the first screen of thumbnails and to every thumbnail, the
// longest gap of the window's event loop (a 5 ms timer inside; with --xping, also _NET_WM_PING
// round trips from outside, under X11), and the resident memory the preview added at its peak.
// The pictures are made once in DIR (default: a folder beside this program) and reused, and so is
// the warm cache (in preview-bench-thumbnails beside this program).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QListView>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include "app/previewwindow.h"
#include "app/thumbnailmodel.h"
#include "bench/timedapplication.h"
#include "platform/workerpool.h"
#include "tests/support/eventloopgap.h"
#include "tests/support/recordedgallery.h"
#include "thumbnails/thumbnailcache.h"
#include "thumbnails/thumbnailer.h"

namespace {

using PreviewApplication = TimedApplication<QApplication>;

qint64 residentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Photographs are busy to the last pixel, and a JPEG of one takes its time to decode: a gradient
// under grain, with a shape of its own in each picture.
bool makePictures(const QString &dir, int count) {
    QDir().mkpath(dir);
    QRandomGenerator random(20261215);
    QImage base(1920, 1080, QImage::Format_RGB32);
    for (int y = 0; y < base.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(base.scanLine(y));
        for (int x = 0; x < base.width(); ++x) {
            const int grain = int(random.bounded(24)) - 12;
            line[x] = qRgb(std::clamp(40 + x / 10 + grain, 0, 255), std::clamp(90 + y / 8 + grain, 0, 255),
                           std::clamp(160 - x / 16 + grain, 0, 255));
        }
    }
    for (int n = 1; n <= count; ++n) {
        const QString file = QStringLiteral("%1/%2.jpg").arg(dir, QString::number(n));
        if (QFileInfo(file).size() > 0)
            continue;
        QImage image = base;
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromHsv((n * 47) % 360, 180, 230));
        p.drawEllipse(QPointF(200 + (n * 137) % 1500, 150 + (n * 71) % 800), 120 + n % 90, 120 + n % 90);
        p.end();
        QImageWriter writer(file, "jpeg");
        writer.setQuality(88);
        if (!writer.write(image))
            return false;
    }
    return true;
}

struct Figures {
    qint64 firstScreenMs = -1;
    qint64 allMs = -1;
    qint64 longestGapMs = 0;
    qint64 peakGrowth = 0;
    qint64 cacheBytes = 0;
    QString xping;
    QString longestEvent;
};

Figures openOnce(WorkerPool &pool, const QString &recordFile, int count, bool scroll, const QString &xping) {
    Figures f;
    const qint64 baseline = residentBytes();
    QElapsedTimer clock;
    EventLoopGap gap;
    clock.start();
    static_cast<PreviewApplication *>(qApp)->startClock();
    auto window = std::make_unique<PreviewWindow>(pool, QStringLiteral("五百张"), recordFile);
    window->show();
    ThumbnailModel &model = window->thumbnails();
    QProcess ping;
    if (!xping.isEmpty() && QGuiApplication::platformName() == u"xcb") {
        // Pings sent before the window is mapped are never answered.
        while (!window->windowHandle() || !window->windowHandle()->isExposed())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ping.start(xping, {QString::number(window->winId()), QStringLiteral("4"), QStringLiteral("10")});
        ping.waitForStarted();
    }
    QEventLoop loop;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        f.peakGrowth = std::max(f.peakGrowth, residentBytes() - baseline);
        if (f.firstScreenMs < 0 && model.visibleSettled())
            f.firstScreenMs = clock.elapsed();
    });
    sample.start(5);
    QObject::connect(&model, &ThumbnailModel::settled, &loop, [&] {
        if (f.firstScreenMs < 0 && model.visibleSettled())
            f.firstScreenMs = clock.elapsed();
        if (model.cachedCount() == count && f.allMs < 0) {
            f.allMs = clock.elapsed();
            // A moment more of the window at rest (or scrolling) with everything decoded.
            QTimer::singleShot(500, &loop, &QEventLoop::quit);
        }
    });
    QScrollBar *bar = window->grid()->verticalScrollBar();
    int step = 40;
    QTimer scrolling;
    QObject::connect(&scrolling, &QTimer::timeout, [&] {
        if (bar->value() >= bar->maximum())
            step = -40;
        else if (bar->value() <= bar->minimum())
            step = 40;
        bar->setValue(bar->value() + step);
    });
    if (scroll)
        scrolling.start(16);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    f.longestGapMs = gap.longestMs();
    f.longestEvent = static_cast<PreviewApplication *>(qApp)->longest();
    f.cacheBytes = model.cacheBytes();
    f.peakGrowth = std::max(f.peakGrowth, residentBytes() - baseline);
    // xping runs its own seconds, pinging this window: it stays, answering, until xping is done.
    while (ping.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    f.xping = QString::fromLocal8Bit(ping.readAllStandardOutput()).trimmed();
    return f;
}

// Where the gallery's pictures are as the record names them: always the same path, a link to the
// pictures, so that the warm cache's thumbnails, named by that path, are theirs.
QString galleryRun() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/preview-bench-run");
}
void linkGallery(const QString &pictures) {
    const QString folder = galleryRun() + QStringLiteral("/五百张");
    QDir().mkpath(galleryRun());
    const QString target = QFileInfo(pictures).absoluteFilePath();
    // A link left by a run with other pictures (--pictures) points to them: pointed here again.
    if (QFileInfo(folder).isSymLink() && QFileInfo(folder).symLinkTarget() != target)
        QFile::remove(folder);
    if (!QFileInfo(folder).isSymLink())
        QFile::link(target, folder);
}

// One opening in a process of its own, so that memory the first let go is not counted as the
// second's saving; answers a line of figures.
int runPhase(const QString &pictures, int count, bool scroll, const QString &xping) {
    QTemporaryDir data;
    const QString recordFile = data.filePath(QStringLiteral("runs.sqlite"));
    recordGallery(recordFile, galleryRun(), QStringLiteral("五百张"),
                  std::vector<RecordedPicture>(size_t(count)));
    linkGallery(pictures);
    WorkerPool pool;
    const Figures f = openOnce(pool, recordFile, count, scroll, xping);
    std::printf("%lld %lld %lld %lld %lld\t%s\t%s\n", f.firstScreenMs, f.allMs, f.longestGapMs, f.peakGrowth,
                f.cacheBytes, qPrintable(f.xping), qPrintable(f.longestEvent));
    return 0;
}

// The thumbnails a run makes of every picture while it downloads, made once into `cache`; answers
// the seconds it took, or 0 when they were there already.
double makeWarmCache(const QString &cache, int count) {
    const ThumbnailCache thumbnails(cache);
    QElapsedTimer clock;
    clock.start();
    bool made = false;
    Thumbnailer::Counts counts;
    for (int n = 1; n <= count; ++n)
        made |= Thumbnailer::thumbnail(
            thumbnails, {ThumbnailCache::Size::Normal, ThumbnailCache::Size::Large},
            QStringLiteral("%1/五百张/%2.jpg").arg(galleryRun(), QString::number(n)), counts);
    return made ? clock.elapsed() / 1000.0 : 0;
}

qint64 medianOf(std::vector<qint64> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The median of each figure over the runs; `allRange` the least and most of "all thumbnails".
Figures medianFigures(const std::vector<Figures> &runs, QString *allRange) {
    Figures m = runs.empty() ? Figures{} : runs.back();
    std::vector<qint64> first, all, gap, growth, cache;
    for (const Figures &f : runs) {
        first.push_back(f.firstScreenMs);
        all.push_back(f.allMs);
        gap.push_back(f.longestGapMs);
        growth.push_back(f.peakGrowth);
        cache.push_back(f.cacheBytes);
    }
    m.firstScreenMs = medianOf(first);
    m.allMs = medianOf(all);
    m.longestGapMs = medianOf(gap);
    m.peakGrowth = medianOf(growth);
    m.cacheBytes = medianOf(cache);
    std::sort(all.begin(), all.end());
    *allRange = all.empty()
                    ? QString()
                    : QStringLiteral("%1–%2").arg(QString::number(all.front()), QString::number(all.back()));
    return m;
}

Figures parseFigures(const QByteArray &line) {
    Figures f;
    const QList<QByteArray> parts = line.trimmed().split('\t');
    const QList<QByteArray> numbers = parts.value(0).split(' ');
    if (numbers.size() == 5) {
        f.firstScreenMs = numbers[0].toLongLong();
        f.allMs = numbers[1].toLongLong();
        f.longestGapMs = numbers[2].toLongLong();
        f.peakGrowth = numbers[3].toLongLong();
        f.cacheBytes = numbers[4].toLongLong();
    }
    f.xping = QString::fromLocal8Bit(parts.value(1));
    f.longestEvent = QString::fromLocal8Bit(parts.value(2));
    return f;
}

// What the command line asks for.
struct Asked {
    QString pictures = QCoreApplication::applicationDirPath() + QStringLiteral("/preview-bench-pictures");
    QString xping, phase;
    int count = 500;
    int runs = 5;
};

Asked askedBy(const QStringList &args) {
    Asked asked;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--pictures")
            asked.pictures = args[i + 1];
        else if (args[i] == u"--count")
            asked.count = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--runs")
            asked.runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--xping")
            asked.xping = args[i + 1];
        else if (args[i] == u"--phase")
            asked.phase = args[i + 1];
    }
    return asked;
}

// The median figures of `asked.runs` openings in fresh processes, each with the thumbnail cache
// under `cache`; `allRange` the least and most of "all thumbnails".
Figures phaseFigures(const Asked &asked, const QString &name, const QString &cache, QString *allRange) {
    std::vector<Figures> figures;
    for (int r = 0; r < asked.runs; ++r) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
        child.setProcessEnvironment(environment);
        QStringList childArgs{QStringLiteral("--phase"),    name,
                              QStringLiteral("--pictures"), asked.pictures,
                              QStringLiteral("--count"),    QString::number(asked.count)};
        if (!asked.xping.isEmpty())
            childArgs << QStringLiteral("--xping") << asked.xping;
        child.start(QCoreApplication::applicationFilePath(), childArgs);
        child.waitForFinished(120000);
        figures.push_back(parseFigures(child.readAllStandardOutput()));
    }
    return medianFigures(figures, allRange);
}

struct Ranges {
    QString opened, scrolled, warm;
};

// The three cases side by side, each beside its target. Whether every figure is within it.
bool printFigures(const Asked &asked, qint64 onDisk, const Figures &opened, const Figures &scrolled,
                  const Figures &warm, const Ranges &ranges) {
    const int count = asked.count, runs = asked.runs;
    std::printf("\npreview of %d pictures of 1920x1080 JPEG (%.0f MB on disk), platform %s, %d cores, "
                "median of %d runs\n",
                count, onDisk / 1e6, qPrintable(QGuiApplication::platformName()), QThread::idealThreadCount(),
                runs);
    std::printf("%-42s %10s %10s %12s   %s\n", "", "opened", "scrolled", "cache warm", "target");
    auto row = [](const char *what, qint64 a, qint64 b, qint64 c, const char *target) {
        std::printf("%-42s %10lld %10lld %12lld   %s\n", what, a, b, c, target);
    };
    row("first screen of thumbnails (ms)", opened.firstScreenMs, scrolled.firstScreenMs, warm.firstScreenMs,
        "< 500");
    row("all thumbnails (ms)", opened.allMs, scrolled.allMs, warm.allMs, "< 1500; warm < 300");
    row("longest event-loop gap, 5 ms timer (ms)", opened.longestGapMs, scrolled.longestGapMs,
        warm.longestGapMs, "< 30");
    row("resident memory growth at peak (MB)", opened.peakGrowth / 1000000, scrolled.peakGrowth / 1000000,
        warm.peakGrowth / 1000000, "< 100");
    row("thumbnail cache (MB)", opened.cacheBytes / 1000000, scrolled.cacheBytes / 1000000,
        warm.cacheBytes / 1000000, "<= 67 (64 MiB)");
    std::printf("all thumbnails, least–most of the runs (ms): opened %s, scrolled %s, cache warm %s\n",
                qPrintable(ranges.opened), qPrintable(ranges.scrolled), qPrintable(ranges.warm));
    std::printf("longest single event, opened:     %s\n", qPrintable(opened.longestEvent));
    std::printf("longest single event, scrolled:   %s\n", qPrintable(scrolled.longestEvent));
    std::printf("longest single event, cache warm: %s\n", qPrintable(warm.longestEvent));
    if (!opened.xping.isEmpty() || !scrolled.xping.isEmpty()) {
        std::printf("xping from outside, first 4 s, opened:     %s\n", qPrintable(opened.xping));
        std::printf("xping from outside, first 4 s, scrolled:   %s\n", qPrintable(scrolled.xping));
        std::printf("xping from outside, first 4 s, cache warm: %s\n", qPrintable(warm.xping));
    }
    const bool ok = opened.firstScreenMs >= 0 && opened.firstScreenMs < 500 && opened.allMs >= 0 &&
                    opened.allMs < 1500 && scrolled.allMs >= 0 && scrolled.allMs < 1500 && warm.allMs >= 0 &&
                    warm.allMs < 300 &&
                    std::max({opened.longestGapMs, scrolled.longestGapMs, warm.longestGapMs}) < 30 &&
                    std::max({opened.peakGrowth, scrolled.peakGrowth, warm.peakGrowth}) < 100 * 1000000;
    std::printf("%s\n", ok ? "every figure within its target" : "SOME FIGURE IS OVER ITS TARGET");
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    PreviewApplication app(argc, argv);
    const Asked asked = askedBy(app.arguments());
    if (!asked.phase.isEmpty())
        return runPhase(asked.pictures, asked.count, asked.phase == u"scrolled", asked.xping);

    std::printf("making %d pictures of 1920x1080 in %s (once) ...\n", asked.count,
                qPrintable(asked.pictures));
    std::fflush(stdout);
    if (!makePictures(asked.pictures, asked.count)) {
        std::fprintf(stderr, "cannot write the pictures\n");
        return 1;
    }
    qint64 onDisk = 0;
    for (int n = 1; n <= asked.count; ++n)
        onDisk += QFileInfo(QStringLiteral("%1/%2.jpg").arg(asked.pictures, QString::number(n))).size();
    linkGallery(asked.pictures);
    const QString warmCache =
        QCoreApplication::applicationDirPath() + QStringLiteral("/preview-bench-thumbnails");
    QTemporaryDir coldCache;
    if (const double seconds = makeWarmCache(warmCache + QStringLiteral("/thumbnails"), asked.count);
        seconds > 0)
        std::printf("made the thumbnails a run makes, 128 and 256 px, one thread: %.1f s\n", seconds);

    Ranges ranges;
    const Figures opened = phaseFigures(asked, QStringLiteral("opened"), coldCache.path(), &ranges.opened);
    const Figures scrolled =
        phaseFigures(asked, QStringLiteral("scrolled"), coldCache.path(), &ranges.scrolled);
    const Figures warm = phaseFigures(asked, QStringLiteral("opened"), warmCache, &ranges.warm);
    printFigures(asked, onDisk, opened, scrolled, warm, ranges);
    return 0;
}
