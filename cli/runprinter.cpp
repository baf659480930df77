/*
 * Turns the signals of a download run into what the user sees and, at the end, into an exit
 * status. The constructor connects to the run, so it has to come before the run emits anything;
 * the handlers keep counts that the bar and the summary share. On a terminal one line is redrawn
 * in place and messages go above it, while elsewhere each finished gallery gets its own line.
 */
#include "cli/runprinter.h"

#include <csignal>

#include "cli/clioutput.h"
#include "cli/command.h"
#include "download/downloadrules.h"
#include "download/downloadrun.h"

RunPrinter::RunPrinter(DownloadRun &run, Streams streams, int galleries, qint64 pictures, bool retry,
                       QObject *parent)
    : QObject(parent), m_streams(streams), m_retry(retry), m_total(pictures), m_galleries(galleries) {
    connect(&run, &DownloadRun::picturesPlanned, this, [this](int n) {
        m_total = n;
        if (m_streams.terminal)
            drawBar();
    });
    connect(&run, &DownloadRun::galleryPlanned, this,
            [this](const QList<int> &rows, const QString &title, int, int number) {
                // One title may stand for several rows, and each row counts as a gallery. Later
                // messages look the title up by row; with no number of its own, row 4 is shown as
                // 5.
                m_galleriesStarted += int(rows.size());
                for (int row : rows)
                    m_begun.insert(row, {number > 0 ? number : row + 1, title});
                // A retry's total grows as its galleries are planned, replacing the count given at
                // the start.
                if (m_retry)
                    m_galleries = m_galleriesStarted;
            });
    // The result is ignored: a picture that failed moves the bar on as well.
    connect(&run, &DownloadRun::pictureEnded, this, [this](bool) {
        ++m_done;
        if (m_streams.terminal)
            drawBar();
    });
    connect(&run, &DownloadRun::pictureFailed, this,
            [this](const QList<int> &rows, const QString &title, int position, const QString &url,
                   const QString &reason) { pictureFailed(rows.front(), title, position, url, reason); });
    connect(&run, &DownloadRun::pictureSuspected, this,
            [this](const QList<int> &rows, const QString &title, int position, const QString &url) {
                errAboveBar(
                    CliOutput::suspectLine(m_begun.value(rows.front()).number, title, position + 1, url));
            });
    connect(&run, &DownloadRun::galleryFinished, this, &RunPrinter::galleryFinished);
    connect(&run, &DownloadRun::finished, this, &RunPrinter::finished);
    // Started before the first drawBar, which reads the elapsed time.
    m_clock.start();
    if (m_streams.terminal)
        drawBar();
}

// The first signal is kept, so a second one does not change the message or the exit status.
void RunPrinter::interrupted(int signal) {
    if (m_signal == 0)
        m_signal = signal;
}

// Flushed at each line, as output to a pipe or file would otherwise wait in the buffer.
void RunPrinter::out(const QString &line) {
    std::fprintf(m_streams.out, "%s\n", line.toUtf8().constData());
    std::fflush(m_streams.out);
}

void RunPrinter::err(const QString &line) {
    std::fprintf(m_streams.err, "%s\n", line.toUtf8().constData());
    std::fflush(m_streams.err);
}

void RunPrinter::drawBar() {
    // During the first 0.2 seconds the rate is given as 0, since dividing by a tiny time would
    // make it jump. Later, 30 pictures in 12 seconds give 2.5.
    const double seconds = m_clock.elapsed() / 1000.0;
    std::fprintf(m_streams.out, "\r%s\033[K",
                 CliOutput::progressLine(m_done, m_total, m_galleriesDone, m_galleries,
                                         seconds > 0.2 ? double(m_done) / seconds : 0.0)
                     .toUtf8()
                     .constData());
    std::fflush(m_streams.out);
}

void RunPrinter::clearBar() {
    std::fprintf(m_streams.out, "\r\033[K");
    std::fflush(m_streams.out);
}

// Positions count from 0 in the signals and from 1 in what is printed.
void RunPrinter::pictureFailed(int row, const QString &title, int position, const QString &url,
                               const QString &reason) {
    errAboveBar(CliOutput::failureLine(m_begun.value(row).number, title, position + 1, url, reason));
}

// clearBar flushes before the message is written, which keeps the two streams in order on one
// terminal.
void RunPrinter::errAboveBar(const QString &line) {
    // On a terminal these stand on lines of their own above the bar.
    if (m_streams.terminal)
        clearBar();
    err(line);
    if (m_streams.terminal)
        drawBar();
}

// The count goes up first, so that the redrawn bar includes this gallery.
void RunPrinter::galleryFinished(int row, int saved, int failed) {
    ++m_galleriesDone;
    if (m_streams.terminal) {
        drawBar();
        return;
    }
    const Gallery gallery = m_begun.value(row);
    out(CliOutput::galleryLine(gallery.number, gallery.title, saved, failed));
}

void RunPrinter::finished(const DownloadSummary &summary) {
    // Leaves the bar's line, so that what follows does not overwrite it.
    if (m_streams.terminal)
        std::fprintf(m_streams.out, "\n");
    if (!summary.error.isEmpty())
        err(CliOutput::errorLine(summary.error));
    // The same text in both fields is printed once.
    if (!summary.recordError.isEmpty() && summary.recordError != summary.error)
        err(CliOutput::errorLine(summary.recordError));
    if (summary.picturesSuspect > 0)
        err(CliOutput::errorLine(
            QStringLiteral(
                "疑似占位图 %1 张：%2 对不同的地址给出了同样的图片（组图：%3），retry 会重新下载它们")
                .arg(QString::number(summary.picturesSuspect),
                     summary.suspectHosts.join(QStringLiteral("、")),
                     namedGalleries(summary.suspectGalleries))));
    // After a stop, the galleries done of those planned, and how to go on.
    const bool stopped = summary.stopped || m_signal != 0;
    // Stopped with 3 galleries done of 20, this passes 3 and 20; a run that ended by itself passes
    // its full count and -1.
    out(CliOutput::summaryLine(stopped ? m_galleriesDone : m_galleries, summary.picturesSaved,
                               summary.picturesFailed, stopped, summary.runFolder, summary.picturesSuspect,
                               stopped ? std::max(m_galleries, m_galleriesStarted) : -1));
    if (stopped) {
        // A stop without a signal takes the exit status of SIGINT, as if Ctrl-C had been pressed.
        const int signal = m_signal != 0 ? m_signal : SIGINT;
        err(CliOutput::errorLine(m_signal != 0 ? CliOutput::interruptedMessage(signal)
                                               : QStringLiteral("下载已停止")));
        if (!summary.runFolder.isEmpty())
            err(CliOutput::goOnLine(summary.runFolder));
        // A stop outranks an error, and an error outranks failed pictures.
        emit done(interruptedExit(signal));
    } else if (!summary.error.isEmpty()) {
        emit done(summary.noRecord ? Usage : SomeFailed);
    } else {
        // Only picturesFailed decides here; the suspect count is not looked at.
        emit done(summary.picturesFailed == 0 ? Ok : SomeFailed);
    }
}
