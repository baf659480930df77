#include "app/previewwindows.h"

#include "app/previewwindow.h"
#include "app/thumbnailmodel.h"
#include "download/downloadrun.h"
#include "download/runrecord.h"

PreviewWindows::PreviewWindows(WorkerPool &pool, QString recordFile, QObject *parent)
    : QObject(parent), m_pool(pool), m_recordFile(std::move(recordFile)) {}

PreviewWindows::~PreviewWindows() {
    for (const QPointer<PreviewWindow> &window : std::as_const(m_windows))
        delete window.data();
}

PreviewWindow *PreviewWindows::find(const QString &title) const {
    return m_windows.value(title).data();
}

PreviewWindow *PreviewWindows::open(const QString &title) {
    PreviewWindow *window = find(title);
    if (!window) {
        window = new PreviewWindow(m_pool, title,
                                   m_recordFile.isEmpty() ? RunRecord::defaultFile() : m_recordFile);
        window->setAttribute(Qt::WA_DeleteOnClose);
        connect(window, &PreviewWindow::loaded, this, [this, window] { replay(window); });
        m_windows.insert(title, window);
    }
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void PreviewWindows::follow(DownloadRun *run) {
    m_ended.clear();
    connect(run, &DownloadRun::galleryPlanned, this, [this](const QList<int> &, const QString &title, int) {
        // The run is in the record by now: a preview of the gallery shows this run from here on.
        m_ended.remove(title);
        if (PreviewWindow *window = find(title))
            window->reload();
    });
    connect(run, &DownloadRun::pictureSaved, this,
            [this](const QList<int> &, const QString &title, int position, const QString &file) {
                m_ended[title].push_back({position, true, file, {}});
                if (PreviewWindow *window = find(title))
                    tell(window, m_ended[title].back());
            });
    connect(run, &DownloadRun::pictureFailed, this,
            [this](const QList<int> &, const QString &title, int position, const QString &url,
                   const QString &reason) {
                m_ended[title].push_back({position, false, url, reason});
                if (PreviewWindow *window = find(title))
                    tell(window, m_ended[title].back());
            });
}

void PreviewWindows::tell(PreviewWindow *window, const Ended &ended) const {
    // A preview reading the record hears it all once the reading is done.
    if (window->isLoading())
        return;
    if (ended.saved)
        window->thumbnails().pictureSaved(ended.position, ended.fileOrUrl);
    else
        window->thumbnails().pictureFailed(ended.position, ended.fileOrUrl, ended.reason);
}

void PreviewWindows::replay(PreviewWindow *window) const {
    for (const Ended &ended : m_ended.value(window->title()))
        tell(window, ended);
}
