#pragma once

#include <memory>

#include <QMainWindow>
#include <QSet>
#include <QTimer>

#include "app/downloadcontroller.h"
#include "app/mainwindowlayout.h"

class Catalogue;
class DesktopNotifier;
class GalleryListModel;
class HistoryWindow;
class GallerySearch;
class PreviewWindows;
class WorkerPool;
class Worker;
class Thumbnailer;
struct DownloadSummary;

// The main window: keyword, Query and Download, the gallery list with its counters and
// progress bar, the save path and the menu. Its handlers start work on the pool and return at
// once; nothing here waits for a worker. The controls are laid out by MainWindowLayout; the one
// activity at a time (download, retry, clearing) is the DownloadController's.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The catalogue and the pool outlive the window; the pool waits for the window's workers at
    // the end of the program.
    MainWindow(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue, QWidget *parent = nullptr);
    ~MainWindow() override;

    GalleryListModel &galleryList() const { return *m_list; }
    GallerySearch &gallerySearch() const { return *m_search; }
    DownloadController &controller() const { return *m_controller; }
    bool isDownloading() const { return m_controller->isDownloading(); }
    bool isClearingCache() const { return m_controller->isClearing(); }
    PreviewWindows &previews() const { return *m_previews; }
    // The 下载记录 window, once opened (closed, it is hidden).
    HistoryWindow *history() const;
    // Fetches again what the run in `runFolder` did not save, as the window's one download; says
    // why not when another download, a search or clearing is going on.
    bool retryRunFolder(const QString &runFolder, const PicturePlaces &only = {});
    // Where a download finds each gallery's pictures instead of the catalogue, so a test can
    // point a listed gallery at its own server. Unset, the catalogue answers.
    void setPictureLookup(DownloadRun::PictureLookup lookup) {
        m_controller->setPictureLookup(std::move(lookup));
    }

    static constexpr double designDpi = MainWindowLayout::designDpi;
    // How long the progress bar may lag behind the list's progress: a frame of a 60 Hz screen.
    static constexpr int kProgressFrameMs = 16;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    // A download run has ended and its notice has been shown.
    void downloadEnded(const DownloadSummary &summary);
    // The catalogue has been read at start-up, or could not be (with the reason).
    void catalogueLoaded(bool ok, const QString &message);
    // Clearing the cache has ended; `failures` names what could not be deleted.
    void cacheCleared(const QStringList &failures);

public slots:
    void onQuery();
    void onDownloadOrStop();
    void onOpenHomePage();
    void onClearCache();
    void onOpenCache();
    void onSettings(); // the 设置 dialog, for the next download
    void onDownloadSelected();
    void onRetryFailed();
    void onPreview();
    void onHistory();

private:
    void connectControls();
    // Esc stops a download as 停止 does; Ctrl+F and Ctrl+L go to the keyword with its text selected;
    // F10 goes to the menu bar.
    void installShortcuts();
    void startLoadingCatalogue();
    void startDownload();
    std::vector<DownloadRow> selectedRows() const;
    void onGalleryMenu(const QPoint &position);
    void onCountersChanged(const QString &galleries, const QString &pictures);
    void onProgressChanged();
    void showProgress();
    void onSearchFailed(const QString &message);
    void onCatalogueLoaded(bool ok, const QString &message);
    void onRunStarted(DownloadRun *run);
    void onRunFolderReady();
    // The window the user is in, when it is one of the program's; this one otherwise.
    QWidget *windowInUse();
    void onRunFinished(const DownloadSummary &summary, bool retry);
    void tellTheDesktop(const DownloadSummary &summary);
    void onCacheCounted(const CacheClearing::Contents &contents);
    void onCacheCleared(const QStringList &failures);
    void onHistoryForgotten();
    void goToKeyword();
    void stopDownload();
    // Closing while a download runs asks first; a yes stops the run and closes.
    void askBeforeClosing();
    void agreeToClose();
    void updateButtons();
    void checkRetryable();
    void onRetryableChecked(const QSet<QString> &titles);

    WorkerPool &m_pool;
    std::shared_ptr<const Catalogue> m_catalogue;
    GalleryListModel *m_list = nullptr;
    GallerySearch *m_search = nullptr;
    DownloadController *m_controller = nullptr;
    PreviewWindows *m_previews = nullptr;
    DesktopNotifier *m_notifier = nullptr;
    std::unique_ptr<Thumbnailer> m_thumbnailer;
    std::unique_ptr<MainWindowLayout> m_ui;
    std::unique_ptr<Worker> m_loading;
    bool m_closeAgreed = false;
    // The progress bar shows the list's progress at most once a frame (see onProgressChanged).
    QTimer m_progressFrame;
    // Of the selected galleries, those whose newest run left pictures to fetch again; the record is
    // asked about the first kRetryCheckedTitles selected.
    static constexpr int kRetryCheckedTitles = 200;
    QSet<QString> m_retryable;
    std::unique_ptr<Worker> m_retryCheck;
    std::unique_ptr<HistoryWindow> m_history; // made when first opened, kept when closed
};
