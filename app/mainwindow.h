#pragma once

#include <memory>
#include <thread>

#include <QMainWindow>

#include "download/downloadrun.h"

class Catalogue;
class GalleryListModel;
class GallerySearch;
struct DownloadSummary;
class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QWidget;

// The main window: keyword, Query and Download, the gallery list with its counters and
// progress bar, the save path and the menu.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(Catalogue &database, QWidget *parent = nullptr);
    ~MainWindow() override;

    GalleryListModel &galleryList() const { return *m_list; }
    GallerySearch &gallerySearch() const { return *m_search; }
    bool isDownloading() const { return m_download != nullptr; }
    // Where a download finds each gallery's pictures instead of the catalogue, so a test can
    // point a listed gallery at its own server. Unset, the catalogue answers.
    void setPictureLookup(DownloadRun::PictureLookup lookup) { m_pictureLookup = std::move(lookup); }

    // Layout numbers are for a screen of 120 pixels per inch.
    static constexpr double designDpi = 120.0;

protected:
    void closeEvent(QCloseEvent *event) override;

signals:
    // A download run has ended and its notice has been shown.
    void downloadEnded(const DownloadSummary &summary);
    // The catalogue has been read at start-up, or could not be (with the reason).
    void catalogueLoaded(bool ok, const QString &message);

public slots:
    void onQuery();          // Query
    void onDownloadOrStop(); // Download
    void onOpenHomePage();   // home page
    void onClearCache();     // clear the cache
    void onOpenCache();      // open the cache folder

private:
    void startLoadingCatalogue();
    void startDownload();
    void downloadFinished(const DownloadSummary &summary);
    void buildControls();
    int px(double designPixels) const;
    QFont designFont(const QString &family, double pixelHeight, bool bold = false) const;

    Catalogue &m_database;
    GalleryListModel *m_list = nullptr;
    GallerySearch *m_search = nullptr;
    double m_scale = 1.0;
    std::thread m_loader;
    DownloadRun *m_download = nullptr;
    DownloadRun::PictureLookup m_pictureLookup;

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
};
