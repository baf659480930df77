/*
 * Turns the signals of a DownloadRun into a plain record that a test can compare once the run is
 * over. listen() connects handlers that fill a Story, and runToEnd() makes one, starts the run and
 * spins the event loop until `finished` or a timeout. lookupOf() and quickSettings() supply a
 * canned picture lookup and settings with short waits.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>

#include "download/downloadrun.h"
#include "tests/support/testfiles.h"

// A download run as the tests watch it.

using Urls = std::vector<std::optional<QString>>;

// What a run told, in the order it told it.
struct Story {
    QStringList log;
    QStringList failures; // "row:position:reason" for each picture not saved, rows as told
    DownloadSummary summary;
    bool finished = false;
    // Turns false at the first noted signal that arrives on another thread, and stays false.
    bool allOnCreatorThread = true;
    qint64 elapsedMs = 0;
    // The maximum is -1 until the first reset, which tells a bar never reset from one reset to 0.
    int barValue = 0, barMaximum = -1;

    // Pictures in flight together fail in whichever order they finish; tests that run several
    // at once compare the failures by place instead.
    QStringList failuresByPlace() const {
        QStringList out = failures;
        // Compares row and position as numbers: "2:9:x" comes before "2:10:x", which a comparison
        // of the texts would reverse. Colons inside the reason do no harm, as only the first two
        // parts are read.
        auto place = [](const QString &failure) {
            const QStringList parts = failure.split(':');
            return std::pair(parts.value(0).toInt(), parts.value(1).toInt());
        };
        std::stable_sort(out.begin(), out.end(),
                         [&](const QString &a, const QString &b) { return place(a) < place(b); });
        return out;
    }

    QStringList statusesOf(int row) const {
        QStringList out;
        // The "=" belongs to the prefix so that row 1 does not pick up the lines of row 11.
        const QString prefix = QStringLiteral("%1=").arg(row);
        for (const QString &line : log)
            if (line.startsWith(prefix))
                out << line.mid(prefix.size());
        return out;
    }
};

// Call it on the thread the signals are expected on. The connections name no context object, so
// each handler runs directly on the emitting thread, which is what lets note() check it. They hold
// `story` by reference.
inline void listen(DownloadRun &worker, Story &story) {
    QThread *creator = QThread::currentThread();
    auto note = [&story, creator](const QString &line) {
        story.allOnCreatorThread = story.allOnCreatorThread && QThread::currentThread() == creator;
        story.log << line;
    };
    QObject::connect(&worker, &DownloadRun::runFolderReady,
                     [=](const QString &path) { note("folder " + path); });
    QObject::connect(&worker, &DownloadRun::resetProgress, [=, &story](int maximum) {
        story.barValue = 0;
        story.barMaximum = maximum;
        note(QStringLiteral("reset %1").arg(maximum));
    });
    QObject::connect(&worker, &DownloadRun::stepProgress, [=, &story] {
        ++story.barValue;
        note(QStringLiteral("step"));
    });
    // A row's status as the user sees it: logged when its text changes.
    auto shown = std::make_shared<QHash<int, QString>>();
    QObject::connect(&worker, &DownloadRun::rowProgress, [=](int row, const GalleryProgress &progress) {
        const QString text = statusText(progress);
        // An unknown row also reads as an empty text, so without contains() a first status that is
        // empty would go unlogged.
        if (shown->contains(row) && shown->value(row) == text)
            return;
        shown->insert(row, text);
        note(QStringLiteral("%1=%2").arg(QString::number(row), text));
    });
    QObject::connect(&worker, &DownloadRun::galleryFinished, [=](int row, int saved, int failed) {
        note(QStringLiteral("end %1 %2/%3")
                 .arg(QString::number(row), QString::number(saved), QString::number(failed)));
    });
    QObject::connect(&worker, &DownloadRun::pictureFailed,
                     [&story](const QList<int> &rows, const QString &, int position, const QString &,
                              const QString &reason) {
                         // One failure is told for several rows at once and becomes an entry for
                         // each: rows 0 and 2 at position 3 give "0:3:reason" and "2:3:reason".
                         // None of this enters `log`.
                         for (int row : rows)
                             story.failures
                                 << QStringLiteral("%1:%2:%3")
                                        .arg(QString::number(row), QString::number(position), reason);
                     });
    QObject::connect(&worker, &DownloadRun::finished, [=, &story](const DownloadSummary &summary) {
        story.summary = summary;
        story.finished = true;
        note(QStringLiteral("finished"));
    });
}

// A timeout is not reported separately: `finished` in the returned story is then still false.
inline Story runToEnd(DownloadRun &worker, int timeoutMs = 30000) {
    Story story;
    listen(worker, story);
    QSignalSpy finished(&worker, &DownloadRun::finished);
    QElapsedTimer clock;
    clock.start();
    worker.start();
    finished.wait(timeoutMs);
    story.elapsedMs = clock.elapsed();
    return story;
}

inline DownloadRun::PictureLookup lookupOf(const QHash<QString, Urls> &galleries) {
    return [galleries](const QString &title) { return galleries.value(title); };
}

inline DownloadSettings quickSettings() {
    using namespace std::chrono_literals;
    DownloadSettings s;
    s.connectTimeout = 2s;
    s.lowSpeedTime = 10s; // only the stall test wants it short: a loaded machine may pause a while
    s.retryBaseDelay = 50ms;
    return s;
}
