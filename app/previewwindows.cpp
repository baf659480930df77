#include "app/previewwindows.h"

#include <QScreen>
#include <QWidget>

#include "app/previewwindow.h"
#include "app/thumbnailmodel.h"
#include "download/downloadrun.h"
#include "record/runrecord.h"

PreviewWindows::PreviewWindows(WorkerPool &pool, QString recordFile, QObject *parent)
    : QObject(parent), m_pool(pool), m_recordFile(std::move(recordFile)) {}

PreviewWindows::~PreviewWindows() {
    for (const QPointer<PreviewWindow> &window : std::as_const(m_windows))
        delete window.data();
}

QString PreviewWindows::keyOf(const QString &title, const QString &runFolder) {
    // A title may hold anything but a run folder never holds a newline.
    return runFolder.isEmpty() ? title : runFolder + QLatin1Char('\n') + title;
}

PreviewWindow *PreviewWindows::find(const QString &title, const QString &runFolder) const {
    return m_windows.value(keyOf(title, runFolder)).data();
}

PreviewWindow *PreviewWindows::open(const QString &title, const QString &runFolder) {
    PreviewWindow *window = find(title, runFolder);
    if (!window) {
        window =
            new PreviewWindow(m_pool, title, m_recordFile.isEmpty() ? RunRecord::defaultFile() : m_recordFile,
                              nullptr, runFolder);
        window->setAttribute(Qt::WA_DeleteOnClose);
        if (runFolder.isEmpty())
            connect(window, &PreviewWindow::loaded, this, [this, window] { replay(window); });
        place(window);
        m_windows.insert(keyOf(title, runFolder), window);
    }
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void PreviewWindows::place(PreviewWindow *window) const {
    const auto *anchor = qobject_cast<QWidget *>(parent());
    if (!anchor || !anchor->screen())
        return;
    // Beside the list when the screen has room for it, over it otherwise; each further preview a
    // little down and to the right of the one before.
    const QRect screen = anchor->screen()->availableGeometry();
    const QSize size = window->size().boundedTo(screen.size() - QSize(16, 48));
    window->resize(size);
    const QRect list = anchor->frameGeometry();
    const int step = 28 * int(m_windows.size() % 8);
    QPoint at = screen.topLeft();
    if (list.right() + 8 + size.width() <= screen.right())
        at = {list.right() + 8, list.top()};
    else if (list.left() - 8 - size.width() >= screen.left())
        at = {list.left() - 8 - size.width(), list.top()};
    at += QPoint(step, step);
    at.setX(std::clamp(at.x(), screen.left(), std::max(screen.left(), screen.right() - size.width())));
    at.setY(std::clamp(at.y(), screen.top(), std::max(screen.top(), screen.bottom() - size.height())));
    window->move(at);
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
                    pass(window, m_ended[title].back());
            });
    connect(run, &DownloadRun::pictureFailed, this,
            [this](const QList<int> &, const QString &title, int position, const QString &url,
                   const QString &reason) {
                m_ended[title].push_back({position, false, url, reason});
                if (PreviewWindow *window = find(title))
                    pass(window, m_ended[title].back());
            });
    connect(run, &DownloadRun::pictureSuspected, this,
            [this](const QList<int> &, const QString &title, int position, const QString &url) {
                m_ended[title].push_back({position, true, url, {}, true});
                if (PreviewWindow *window = find(title))
                    pass(window, m_ended[title].back());
            });
}

void PreviewWindows::pass(PreviewWindow *window, const Ended &ended) const {
    // A preview reading the record receives it all once the reading is done.
    if (window->isLoading())
        return;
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
