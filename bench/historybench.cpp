// The 下载记录 window over a record of 10,000 runs:
//
//   history-bench [--runs N] [--record FILE] [--xping PROGRAM]
//
// Fills a record with N runs (default 10,000; 3 galleries of 10 pictures each, ending every way a
// run ends) once, in FILE (default: beside this program), then opens the window and, once the
// runs are listed, scrolls the list down to its end and back up while reading the record again
// twice on the way (as 刷新 and the end of a download do). Prints the time from opening to the
// list, the longest gap of the window's event loop (a 5 ms timer inside; with --xping, also
// _NET_WM_PING round trips from outside, under X11) while opening and while scrolling.
#include <algorithm>
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include "app/historywindow.h"
#include "app/previewwindows.h"
#include "app/runlistmodel.h"
#include "platform/workerpool.h"
#include "record/runrecord.h"
#include "tests/support/eventloopgap.h"

namespace {

constexpr int kGalleries = 3;
constexpr int kPictures = 10;

// Through SQL in one transaction: the record's own way, a transaction a run, would take minutes.
bool fillRecord(const QString &file, int runs) {
    {
        RunRecord made(file); // the newest schema
    }
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(file);
        ok = db.open() && db.transaction();
        QSqlQuery run(db), gallery(db), picture(db);
        ok = ok &&
             run.prepare("INSERT INTO runs(id, folder, working_directory, started, finished, state) "
                         "VALUES(?, ?, '/home/me', ?, ?, ?)") &&
             gallery.prepare("INSERT INTO galleries(run, seq, title, folder, pictures, number) VALUES(?, ?, "
                             "?, ?, ?, ?)") &&
             picture.prepare(
                 "INSERT INTO pictures(run, gallery, position, url_prefix, url_rest, state, failure, "
                 "failure_number, bytes, sha256) VALUES(?, ?, ?, 1, ?, ?, ?, ?, ?, ?)") &&
             QSqlQuery(db).exec(
                 "INSERT OR IGNORE INTO url_prefixes(id, prefix) VALUES(1, 'http://127.0.0.1:9/')");
        const RunState states[] = {RunState::Done, RunState::Incomplete, RunState::Stopped, RunState::Failed,
                                   RunState::Running};
        QDateTime start(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC);
        for (int r = 1; ok && r <= runs; ++r) {
            start = start.addSecs(3600);
            const QString folder = QStringLiteral("/home/me/CaChe/%1").arg(start.toString("yyyyMMddHHmmss"));
            const RunState state = states[r % 5];
            run.addBindValue(r);
            run.addBindValue(folder);
            run.addBindValue(start.toString(Qt::ISODateWithMs));
            run.addBindValue(state == RunState::Running ? QVariant()
                                                        : start.addSecs(60).toString(Qt::ISODateWithMs));
            run.addBindValue(runStateWord(state).toString());
            ok = run.exec();
            for (int g = 0; ok && g < kGalleries; ++g) {
                const QString title =
                    QStringLiteral("图集 %1-%2").arg(QString::number(r), QString::number(g));
                gallery.addBindValue(r);
                gallery.addBindValue(g);
                gallery.addBindValue(title);
                gallery.addBindValue(folder + '/' + title);
                gallery.addBindValue(kPictures);
                gallery.addBindValue(g + 1);
                ok = gallery.exec();
                for (int p = 0; ok && p < kPictures; ++p) {
                    const bool failed = state != RunState::Done && p == kPictures - 1;
                    // The address after its prefix; the file is the gallery's <n>.jpg, as the
                    // record leaves it unwritten.
                    const QString url =
                        QStringLiteral("%1/%2/%3.jpg")
                            .arg(QString::number(r), QString::number(g), QString::number(p + 1));
                    for (const QVariant &v :
                         {QVariant(r), QVariant(g), QVariant(p), QVariant(url),
                          QVariant(int(failed ? PictureStatus::Failed : PictureStatus::Saved)),
                          failed ? QVariant(int(FailureCode::Http)) : QVariant(),
                          failed ? QVariant(404) : QVariant(), failed ? QVariant() : QVariant(102400),
                          failed ? QVariant() : QVariant(QByteArray(32, char(0xaa)))})
                        picture.addBindValue(v);
                    ok = picture.exec();
                }
            }
        }
        if (!ok)
            std::fprintf(stderr, "filling the record: %s %s %s\n", qPrintable(run.lastError().text()),
                         qPrintable(gallery.lastError().text()), qPrintable(picture.lastError().text()));
        ok = ok && db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return ok;
}

struct Figures {
    qint64 listedMs = -1;
    qint64 firstShowGapMs = 0; // the process's first window on screen: fonts, style, connection
    qint64 openingGapMs = 0;
    qint64 scrollingGapMs = 0;
    qint64 reloads = 0;
    QString xping;
};

Figures measure(WorkerPool &pool, const QString &recordFile, int runs, const QString &xping) {
    Figures f;
    PreviewWindows previews(pool, recordFile);
    EventLoopGap gap;
    QElapsedTimer clock;
    clock.start();
    HistoryWindow window(pool, previews, recordFile);
    window.resize(1100, 700);
    bool listed = false;
    QEventLoop loop;
    QObject::connect(&window, &HistoryWindow::loaded, &loop, [&] {
        listed = true;
        loop.quit();
    });
    window.show();
    // Whatever a process's first window costs is not the list's: measured apart.
    while (!listed && (!window.windowHandle() || !window.windowHandle()->isExposed()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    f.firstShowGapMs = gap.longestMs();
    gap.reset();
    QProcess ping;
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    if (!listed)
        loop.exec();
    f.listedMs = window.runs().rowCount() == runs ? clock.elapsed() : -1;
    f.openingGapMs = gap.longestMs();
    if (!xping.isEmpty() && QGuiApplication::platformName() == u"xcb") {
        while (!window.windowHandle() || !window.windowHandle()->isExposed())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ping.start(xping, {QString::number(window.winId()), QStringLiteral("6"), QStringLiteral("10")});
        ping.waitForStarted();
    }

    // Down to the end and back up, in 400 steps of 16 ms, reading the record again twice on the way.
    gap.reset();
    QScrollBar *bar = window.view()->verticalScrollBar();
    const int step = std::max(1, bar->maximum() / 200);
    int direction = 1, ticks = 0;
    QTimer scrolling;
    QObject::connect(&scrolling, &QTimer::timeout, [&] {
        bar->setValue(bar->value() + direction * step);
        if (bar->value() >= bar->maximum())
            direction = -1;
        if (++ticks == 100 || ticks == 300) {
            window.view()->selectRow(bar->value() / std::max(1, window.view()->rowHeight(0)));
            window.reload();
            ++f.reloads;
        }
        if (direction < 0 && bar->value() <= bar->minimum())
            loop.quit();
    });
    scrolling.start(16);
    loop.exec();
    scrolling.stop();
    // The last reading's answer lands too.
    while (window.isBusy())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    f.scrollingGapMs = gap.longestMs();
    while (ping.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    f.xping = QString::fromLocal8Bit(ping.readAllStandardOutput()).trimmed();
    return f;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    int runs = 10000;
    QString record, xping;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--runs")
            runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--record")
            record = args[i + 1];
        else if (args[i] == u"--xping")
            xping = args[i + 1];
    }
    if (record.isEmpty())
        record =
            QCoreApplication::applicationDirPath() + QStringLiteral("/history-bench-%1.sqlite").arg(runs);
    if (!QFileInfo::exists(record)) {
        std::printf("filling a record with %d runs in %s (once) ...\n", runs, qPrintable(record));
        std::fflush(stdout);
        if (!fillRecord(record, runs)) {
            QFile::remove(record);
            return 1;
        }
    }
    WorkerPool pool;
    const Figures f = measure(pool, record, runs, xping);
    std::printf("\n下载记录 window over %d runs (%d pictures), platform %s, %d cores\n", runs,
                runs * kGalleries * kPictures, qPrintable(QGuiApplication::platformName()),
                QThread::idealThreadCount());
    std::printf("%-58s %8lld\n", "opened to every run listed (ms)", f.listedMs);
    std::printf("%-58s %8lld\n", "longest event-loop gap, first window of the process (ms)",
                f.firstShowGapMs);
    std::printf("%-58s %8lld\n", "longest event-loop gap, shown to listed, 5 ms timer (ms)", f.openingGapMs);
    std::printf("%-58s %8lld\n", "longest event-loop gap scrolling, with 2 re-readings (ms)",
                f.scrollingGapMs);
    if (!f.xping.isEmpty())
        std::printf("xping from outside while scrolling: %s\n", qPrintable(f.xping));
    return f.listedMs < 0 ? 1 : 0;
}
