#pragma once

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QString>

class FocusFrame;
class GalleryListModel;
class KeyboardMenuBar;
class QAction;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QTableView;
class QWidget;

// The main window's controls, each at its fixed place in design pixels scaled to the screen: the
// dark top panel with the keyword, 查询, 下载 and the counters, the gallery list, the progress bar
// and the save path, and the menu bar. Only construction: what the controls do is the window's.
class MainWindowLayout {
public:
    // Layout numbers are for a screen of 120 pixels per inch.
    static constexpr double designDpi = 120.0;

    // Builds the controls into `window`, the list showing `list`, and fixes the window's size.
    MainWindowLayout(QMainWindow *window, GalleryListModel *list);

    int px(double designPixels) const;

    KeyboardMenuBar *menuBar = nullptr;
    QAction *homePageAction = nullptr;
    QAction *clearCacheAction = nullptr;
    QAction *openCacheAction = nullptr;
    QAction *settingsAction = nullptr;
    QAction *historyAction = nullptr;
    QAction *downloadSelectedAction = nullptr;
    QAction *retryFailedAction = nullptr;
    QAction *previewAction = nullptr;

    QWidget *topPanel = nullptr;
    QLabel *keywordLabel = nullptr;
    QLineEdit *keywordEdit = nullptr;
    QPushButton *queryButton = nullptr;
    QPushButton *downloadButton = nullptr;
    FocusFrame *focusFrame = nullptr;
    QLabel *hintLabel = nullptr;
    QLabel *galleriesLabel = nullptr;
    QLabel *galleriesCounter = nullptr;
    QLabel *picturesLabel = nullptr;
    QLabel *picturesCounter = nullptr;
    QTableView *galleryView = nullptr;
    QProgressBar *progressBar = nullptr;
    QWidget *bottomPanel = nullptr;
    QLabel *savePathLabel = nullptr;
    QLabel *savePath = nullptr;

private:
    void buildMenu(QMainWindow *window);
    void buildTopPanel(QWidget *client);
    void buildList(QWidget *client, GalleryListModel *list);
    void buildListActions(QMainWindow *window);
    void buildBottomPanel(QWidget *client);
    QFont designFont(const QString &family, double pixelHeight, bool bold = false) const;
    QLabel *addLabel(QWidget *parent, const char *name, const QString &text, QPoint at, const QFont &font,
                     const QColor &colour) const;

    double m_scale = 1.0;
};
