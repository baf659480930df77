#pragma once

#include <memory>

#include <QMainWindow>
#include <QPointer>

#include "download/downloadrun.h"

class Catalogue;
class GalleryListModel;
class HistoryWindow;
class GallerySearch;
class PreviewWindows;
class WorkerPool;
class Worker;
struct DownloadSummary;
class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QWidget;

// The main window: keyword, Query and Download, the gallery list with its counters and
// progress bar, the save path and the menu. Its handlers start work on the pool and return at
// once; nothing here waits for a worker.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The catalogue and the pool outlive the window; the pool waits for the window's workers at
    // the end of the program.
    MainWindow(WorkerPool &pool, Catalogue &catalogue, QWidget *parent = nullptr);
    ~MainWindow() override;

    GalleryListModel &galleryList() const { return *m_list; }
    GallerySearch &gallerySearch() const { return *m_search; }
    bool isDownloading() const { return m_download != nullptr; }
    bool isClearingCache() const { return m_clearing != nullptr; }
    PreviewWindows &previews() const { return *m_previews; }
    // The 下载记录 window, once opened.
    HistoryWindow *history() const;
    // Fetches again what the run in `runFolder` did not save, as the window's one download; says
    // why not when another download, a search or clearing is going on.
    bool retryRunFolder(const QString &runFolder);
    // Where a download finds each gallery's pictures instead of the catalogue, so a test can
    // point a listed gallery at its own server. Unset, the catalogue answers.
    void setPictureLookup(DownloadRun::PictureLookup lookup) { m_pictureLookup = std::move(lookup); }

    // Layout numbers are for a screen of 120 pixels per inch.
    static constexpr double designDpi = 120.0;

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
    void buildControls();
    void buildMenu();
    void buildTopPanel(QWidget *client);
    void buildList(QWidget *client);
    void buildBottomPanel(QWidget *client);
    static Qt::WindowFlags frameFlags();
    QLabel *addLabel(QWidget *parent, const char *name, const QString &text, QPoint at, const QFont &font,
                     const QColor &colour);
    // Esc stops a download as 停止 does; Ctrl+F and Ctrl+L go to the keyword with its text selected;
    // F10 goes to the menu bar.
    void installShortcuts();
    void startClearingCache();
    void startLoadingCatalogue();
    void startDownload();
    void startFreshRun(std::vector<DownloadRow> rows);
    // Starts `run` unless another run, a search or clearing the cache is going on; the statuses
    // of `rows`, and of no other rows, start afresh.
    void startRun(DownloadRun *run, const QList<int> &rows, bool listed = true);
    // The list's rows hear how the run's galleries go.
    void showOnRows(DownloadRun *run);
    std::vector<DownloadRow> selectedRows() const;
    void onGalleryMenu(const QPoint &position);
    // Closing while a download runs asks first; a yes stops the run and closes.
    void askBeforeClosing();
    void downloadFinished(const DownloadSummary &summary);
    void updateButtons();
    int px(double designPixels) const;
    QFont designFont(const QString &family, double pixelHeight, bool bold = false) const;

    WorkerPool &m_pool;
    Catalogue &m_catalogue;
    GalleryListModel *m_list = nullptr;
    GallerySearch *m_search = nullptr;
    double m_scale = 1.0;
    std::unique_ptr<Worker> m_loading;
    std::unique_ptr<Worker> m_clearing;
    DownloadRun *m_download = nullptr;
    bool m_retrying = false;
    QString m_runFolder; // of the running download, once it has one
    DownloadRun::PictureLookup m_pictureLookup;
    bool m_closeAgreed = false;
    PreviewWindows *m_previews = nullptr;
    QPointer<HistoryWindow> m_history;

    QWidget *m_topPanel = nullptr;
    QLabel *m_keywordLabel = nullptr;
    QLineEdit *m_keywordEdit = nullptr;
    QPushButton *m_queryButton = nullptr;
    QPushButton *m_downloadButton = nullptr;
    QLabel *m_hintLabel = nullptr;
    QLabel *m_galleriesLabel = nullptr;
    QLabel *m_galleriesCounter = nullptr;
    QLabel *m_picturesLabel = nullptr;
    QLabel *m_picturesCounter = nullptr;
    QTableView *m_galleryView = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QWidget *m_bottomPanel = nullptr;
    QLabel *m_savePathLabel = nullptr;
    QLabel *m_savePath = nullptr;
    QAction *m_homePageAction = nullptr;
    QAction *m_clearCacheAction = nullptr;
    QAction *m_openCacheAction = nullptr;
    QAction *m_settingsAction = nullptr;
    QAction *m_downloadSelectedAction = nullptr;
    QAction *m_retryFailedAction = nullptr;
    QAction *m_previewAction = nullptr;
    QAction *m_historyAction = nullptr;
};
