/*
 * Keeps preview windows in a hash of guarded pointers and feeds those of the newest run with what
 * a download reports. Each report is appended to a list under its gallery title and, when that
 * gallery has a window that is not loading, passed on at once. A window that was loading gets the
 * whole list replayed when its loaded signal arrives. The lists are trimmed by comparing each
 * entry's running number with the count the run says it has recorded, but only while no window is
 * loading.
 */
#include "app/previewwindows.h"

#include <algorithm>

#include <QWidget>

#include "app/previewwindow.h"
#include "app/secondarywindow.h"
#include "app/thumbnailmodel.h"
#include "download/downloadrun.h"
#include "record/runrecord.h"
#include "settings/downloadsettingsstore.h"

PreviewWindows::PreviewWindows(WorkerPool &pool, QString recordFile, QObject *parent,
                               Thumbnailer *thumbnailer)
    : QObject(parent), m_pool(pool), m_recordFile(std::move(recordFile)), m_thumbnailer(thumbnailer) {}

// Windows still open are deleted directly. One that is already gone has a null QPointer, and
// deleting null does nothing.
PreviewWindows::~PreviewWindows() {
    for (const QPointer<PreviewWindow> &window : std::as_const(m_windows))
        delete window.data();
}

// Title "A" in folder "/d/1" gives "/d/1\nA". Without a folder the key is the bare title, which is
// all the download's signals carry.
QString PreviewWindows::keyOf(const QString &title, const QString &runFolder) {
    // A title may hold anything but a run folder never holds a newline.
    return runFolder.isEmpty() ? title : runFolder + QLatin1Char('\n') + title;
}

PreviewWindow *PreviewWindows::find(const QString &title, const QString &runFolder) const {
    return m_windows.value(keyOf(title, runFolder)).data();
}

PreviewWindow *PreviewWindows::open(const QString &title, const QString &runFolder, const QWidget *opener) {
    PreviewWindow *window = find(title, runFolder);
    if (!window) {
        window = new PreviewWindow(
            m_pool, title, m_recordFile.isEmpty() ? RunRecord::defaultFile() : m_recordFile, nullptr,
            runFolder, m_thumbnailer && loadDownloadSettings().thumbnails ? m_thumbnailer : nullptr);
        // Replay has to come before trimming: this window may have read the record before the
        // newest entries were written, and would lose them.
        if (runFolder.isEmpty())
            connect(window, &PreviewWindow::loaded, this, [this, window] {
                replay(window);
                forgetRecorded();
            });
        const QString key = keyOf(title, runFolder);
        connect(window, &PreviewWindow::closed, this, [this, key] { letGo(key); });
        SecondaryWindow::centreOver(window, opener ? opener : qobject_cast<const QWidget *>(parent()));
        m_windows.insert(key, window);
    }
    // Clears only the minimized bit, so a maximized window comes back maximized.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// A closed preview goes, with the thumbnails it holds.
void PreviewWindows::letGo(const QString &key) {
    // The entry leaves the hash first, so the next open() builds a new window. Deletion is
    // deferred because the window is still emitting the signal that led here.
    if (PreviewWindow *window = m_windows.take(key))
        window->deleteLater();
}

void PreviewWindows::follow(DownloadRun *run) {
    // Numbering restarts at 0 with each run, since m_told is compared with that run's own count of
    // recorded endings.
    m_ended.clear();
    m_told = m_recorded = 0;
    connect(run, &DownloadRun::endingsRecorded, this, [this](qint64 count) {
        m_recorded = count;
        forgetRecorded();
    });
    connect(run, &DownloadRun::galleryPlanned, this, [this](const QList<int> &, const QString &title, int) {
        // The run is in the record by now: a preview of the gallery shows this run from here on.
        m_ended.remove(title);
        if (PreviewWindow *window = find(title))
            window->reload();
    });
    connect(run, &DownloadRun::pictureSaved, this,
            [this](const QList<int> &, const QString &title, int position, const QString &file) {
                // Kept even when it is passed on at once: a later reload may read a record that
                // does not hold it yet.
                m_ended[title].push_back({m_told++, position, true, file, {}});
                if (PreviewWindow *window = find(title))
                    pass(window, m_ended[title].back());
            });
    connect(run, &DownloadRun::pictureFailed, this,
            [this](const QList<int> &, const QString &title, int position, const QString &url,
                   const QString &reason) {
                m_ended[title].push_back({m_told++, position, false, url, reason});
                if (PreviewWindow *window = find(title))
                    pass(window, m_ended[title].back());
            });
    connect(run, &DownloadRun::pictureSuspected, this,
            [this](const QList<int> &, const QString &title, int position, const QString &url) {
                m_ended[title].push_back({m_told++, position, true, url, {}, true});
                if (PreviewWindow *window = find(title))
                    pass(window, m_ended[title].back());
            });
}

void PreviewWindows::pass(PreviewWindow *window, const Ended &ended) const {
    // A preview reading the record receives it all once the reading is done.
    if (window->isLoading())
        return;
    // Tested first because a suspect entry has `saved` set as well.
    if (ended.suspect)
        window->thumbnails().pictureSuspected(ended.position, ended.fileOrUrl);
    else if (ended.saved)
        window->thumbnails().pictureSaved(ended.position, ended.fileOrUrl);
    else
        window->thumbnails().pictureFailed(ended.position, ended.fileOrUrl, ended.reason);
}

void PreviewWindows::replay(PreviewWindow *window) const {
    for (const Ended &ended : m_ended.value(window->title()))
        pass(window, ended);
}

// What the record holds now is read from it: kept only while a preview may have read the record
// before it was written.
void PreviewWindows::forgetRecorded() {
    // One loading window holds back the trimming for every gallery.
    for (const QPointer<PreviewWindow> &window : std::as_const(m_windows))
        if (window && window->isLoading())
            return;
    for (auto it = m_ended.begin(); it != m_ended.end();) {
        std::vector<Ended> &ended = it.value();
        // Numbers rise within a list, so the recorded entries are a prefix. With 0, 2 and 5 held
        // and m_recorded at 3, 0 and 2 go and 5 stays.
        ended.erase(ended.begin(), std::find_if(ended.begin(), ended.end(),
                                                [&](const Ended &e) { return e.told >= m_recorded; }));
        it = ended.empty() ? m_ended.erase(it) : std::next(it);
    }
}

qsizetype PreviewWindows::endingsHeld() const {
    qsizetype held = 0;
    for (const std::vector<Ended> &ended : m_ended)
        held += qsizetype(ended.size());
    return held;
}
