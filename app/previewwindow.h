#pragma once

#include <memory>

#include <QTimer>
#include <QWidget>

#include "app/gallerypictures.h"

class PictureView;
class QLabel;
class QLayout;
class QListView;
class QPushButton;
class QStackedWidget;
class ThumbnailModel;
class Thumbnailer;
class Worker;
class WorkerPool;

// A window of its own showing one gallery's pictures from its newest recorded run (or from the run
// in a given folder): a grid of
// thumbnails, and one picture at a time fitted to the window (Enter or a double-click; ← and →
// step, Esc goes back). Esc in the grid, and Ctrl+W anywhere, close the window. The record is
// read off the window's thread, and again on reload().
class PreviewWindow : public QWidget {
    Q_OBJECT

public:
    // A thumbnail's cell, in pixels.
    static constexpr QSize thumbnailBox{160, 120};

    // `runFolder` empty: the gallery's newest run, whichever it is at each reading.
    // `thumbnailer`, when given, makes the thumbnails the window had to decode for the cache.
    PreviewWindow(WorkerPool &pool, const QString &title, const QString &recordFile,
                  QWidget *parent = nullptr, const QString &runFolder = {},
                  Thumbnailer *thumbnailer = nullptr);
    ~PreviewWindow() override;

    QString title() const { return m_title; }
    QString runFolder() const { return m_runFolder; }
    ThumbnailModel &thumbnails() const { return *m_model; }
    QListView *grid() const { return m_grid; }
    PictureView *pictureView() const { return m_picture; }
    // The record is being read; what a download reports meanwhile is for after it.
    bool isLoading() const;
    // Reads the record again (a download has begun the gallery).
    void reload();

    bool isShowingPicture() const;
    int shownRow() const { return m_shownRow; }
    void showPicture(int row);
    void showGrid();
    // The folder of the gallery's pictures, empty when there are none.
    QString galleryFolder() const;
    void openFolder();

signals:
    // The record has been read and shown.
    void loaded();
    // The window has been closed; its owner lets it go.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLayout *buildHeader();
    void buildGrid();
    void buildPages();
    void connectSignals();
    void installKeys();
    void onRead(GalleryPictures found);
    void onPicturesChanged(const QModelIndex &from, const QModelIndex &to);
    void onDoubleClicked(const QModelIndex &index);
    void stepBack();
    void showMessage(const QString &text);
    void updateInfo();
    void updateVisibleRows();
    void refreshShownPicture();

    WorkerPool &m_pool;
    QString m_title;
    QString m_recordFile;
    QString m_pinnedRun; // the run folder asked for; empty: the newest run
    ThumbnailModel *m_model = nullptr;
    std::unique_ptr<Worker> m_loading;
    bool m_reading = false;
    QString m_runFolder;
    int m_shownRow = -1;
    QTimer m_visibleRows;

    QLabel *m_info = nullptr;
    QPushButton *m_backButton = nullptr;
    QPushButton *m_folderButton = nullptr;
    QStackedWidget *m_pages = nullptr;
    QListView *m_grid = nullptr;
    PictureView *m_picture = nullptr;
    QLabel *m_message = nullptr;
};
