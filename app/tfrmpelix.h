#pragma once

#include <memory>
#include <thread>

#include <QMainWindow>

#include "download/down.h"

class GalleryDatabase;
class GalleryList;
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
class Tfrmpelix : public QMainWindow {
    Q_OBJECT

public:
    explicit Tfrmpelix(GalleryDatabase &database, QWidget *parent = nullptr);
    ~Tfrmpelix() override;

    GalleryList &galleryList() const { return *m_list; }
    GallerySearch &gallerySearch() const { return *m_search; }
    bool isDownloading() const { return m_download != nullptr; }
    // Where a download finds each gallery's pictures instead of the catalogue, so a test can
    // point a listed gallery at its own server. Unset, the catalogue answers.
    void setPictureLookup(down::PictureLookup lookup) { m_pictureLookup = std::move(lookup); }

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
    void btn2Click(); // Query
    void btn3Click(); // Download
    void N1Click();   // home page
    void N4Click();   // clear the cache
    void N5Click();   // open the cache folder

private:
    void FormCreate();
    void DownloadCommand();
    void downloadFinished(const DownloadSummary &summary);
    void buildControls();
    int px(double designPixels) const;
    QFont designFont(const QString &family, double pixelHeight, bool bold = false) const;

    GalleryDatabase &m_database;
    GalleryList *m_list = nullptr;
    GallerySearch *m_search = nullptr;
    double m_scale = 1.0;
    std::thread m_loader;
    down *m_download = nullptr;
    down::PictureLookup m_pictureLookup;

    QWidget *pnl7 = nullptr;
    QLabel *lbl2 = nullptr;
    QLineEdit *edtci = nullptr;
    QPushButton *btn2 = nullptr;
    QPushButton *btn3 = nullptr;
    QLabel *lbl9 = nullptr;
    QLabel *lbl8 = nullptr;
    QLabel *lblall = nullptr;
    QLabel *lbl4 = nullptr;
    QLabel *lbldan = nullptr;
    QTableView *lv1 = nullptr;
    QProgressBar *pb3 = nullptr;
    QWidget *pnl1 = nullptr;
    QLabel *lbl1 = nullptr;
    QLabel *lbllujing = nullptr;
    QAction *N1 = nullptr;
    QAction *N4 = nullptr;
    QAction *N5 = nullptr;
};
