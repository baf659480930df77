#pragma once

#include <cstdio>

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include "download/downloadtypes.h"

class DownloadRun;

// Prints what a download or retry run reports, as pelix-cli shows it: on a terminal a bar that
// moves per picture, otherwise one line per gallery; each picture that failed on the error
// stream; and, however the run ended, the reason it ended on the error stream followed by the
// summary line. Galleries are numbered as the listing the run started from numbered them.
class RunPrinter : public QObject {
    Q_OBJECT

public:
    struct Streams {
        FILE *out = stdout;
        FILE *err = stderr;
        bool terminal = false; // `out` is a terminal: draw the bar
    };
    // `galleries` and `pictures` are what the run is expected to fetch, until it says better.
    RunPrinter(DownloadRun &run, Streams streams, int galleries, qint64 pictures, bool retry,
               QObject *parent = nullptr);

    // The run was asked to stop by this signal (SIGINT for Ctrl-C): the summary is followed by
    // the signal's message, and the exit status is the signal's.
    void interrupted(int signal);

signals:
    // After the summary: the exit status the run deserves.
    void done(int exitStatus);

private:
    struct Gallery {
        int number = 0;
        QString title;
    };
    void drawBar();
    void clearBar();
    void galleryFinished(int row, int saved, int failed);
    void pictureFailed(int row, const QString &title, int position, const QString &url,
                       const QString &reason);
    // A line of its own on the error stream, above the bar on a terminal.
    void errAboveBar(const QString &line);
    void finished(const DownloadSummary &summary);
    void out(const QString &line);
    void err(const QString &line);

    Streams m_streams;
    bool m_retry;
    QHash<int, Gallery> m_begun; // by row
    qint64 m_total = 0, m_done = 0;
    int m_galleries = 0, m_galleriesStarted = 0, m_galleriesDone = 0;
    int m_signal = 0;
    QElapsedTimer m_clock;
};
