#include "app/mainwindow.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTableView>
#include <QUrl>

#include "app/desktopnotifier.h"
#include "app/desktopopener.h"
#include "app/dialogs.h"
#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "app/historywindow.h"
#include "app/keyboardmenubar.h"
#include "app/menukey.h"
#include "app/notice.h"
#include "app/previewwindow.h"
#include "app/previewwindows.h"
#include "app/secondarywindow.h"
#include "app/settingsdialog.h"
#include "app/sizetext.h"
#include "app/textplacement.h"
#include "app/windowframe.h"
#include "buildconfig.h"
#include "catalogue/catalogue.h"
#include "download/downloadrules.h"
#include "platform/foldertree.h"
#include "platform/jettable.h"
#include "platform/worker.h"
#include "record/cachelayout.h"
#include "record/runhistory.h"
#include "record/runrecord.h"
#include "settings/downloadsettingsstore.h"
#include "thumbnails/thumbnailer.h"

namespace {
QString cacheRoot() {
    return cacheRootIn(QDir::currentPath());
}

// The desktop's sizes for file managers, and the one that covers a preview's cells on this screen.
std::unique_ptr<Thumbnailer> makeThumbnailer(WorkerPool &pool) {
    QList<ThumbnailCache::Size> sizes{ThumbnailCache::Size::Normal, ThumbnailCache::Size::Large};
    const ThumbnailCache::Size preview = ThumbnailCache::sizeCovering(
        int(std::ceil(PreviewWindow::thumbnailBox.width() * qApp->devicePixelRatio())));
    if (!sizes.contains(preview))
        sizes << preview;
    return std::make_unique<Thumbnailer>(pool, ThumbnailCache(), sizes);
}
} // namespace

MainWindow::MainWindow(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue, QWidget *parent)
    : QMainWindow(parent), m_pool(pool), m_catalogue(std::move(catalogue)) {
    setObjectName(QStringLiteral("mainWindow"));
    m_thumbnailer = makeThumbnailer(m_pool);
    m_list = new GalleryListModel(this);
    m_search = new GallerySearch(m_pool, m_catalogue, *m_list, this);
    m_controller = new DownloadController(m_pool, m_catalogue, *m_list, *m_search, this, m_thumbnailer.get());
    m_previews = new PreviewWindows(m_pool, QString(), this, m_thumbnailer.get());
    m_notifier = new DesktopNotifier(this);
    m_ui = std::make_unique<MainWindowLayout>(this, m_list);
    connectControls();
    updateButtons();
    installShortcuts();
    startLoadingCatalogue();
    // Each download reads the settings again; what is wrong in them is said once, at start.
    const QStringList settingsProblems = loadDownloadSettingsFile().problems;
    if (!settingsProblems.isEmpty())
        showNoticeLater(this, noticeCaption, settingsProblems.join(QLatin1Char('\n')));
}

// Workers still running are cancelled by their owners here and finish in the pool. The history
// window speaks of this window's previews: it goes first.
MainWindow::~MainWindow() {
    m_history.reset();
}

void MainWindow::connectControls() {
    const MainWindowLayout &ui = *m_ui;
    connect(ui.homePageAction, &QAction::triggered, this, &MainWindow::onOpenHomePage);
    connect(ui.clearCacheAction, &QAction::triggered, this, &MainWindow::onClearCache);
    connect(ui.openCacheAction, &QAction::triggered, this, &MainWindow::onOpenCache);
    connect(ui.settingsAction, &QAction::triggered, this, &MainWindow::onSettings);
    connect(ui.historyAction, &QAction::triggered, this, &MainWindow::onHistory);
    connect(ui.queryButton, &QPushButton::clicked, this, &MainWindow::onQuery);
    connect(ui.keywordEdit, &QLineEdit::returnPressed, ui.queryButton, &QPushButton::click);
    connect(ui.downloadButton, &QPushButton::clicked, this, &MainWindow::onDownloadOrStop);
    connect(m_list, &GalleryListModel::countersChanged, this, &MainWindow::onCountersChanged);
    connect(m_list, &GalleryListModel::progressChanged, this, &MainWindow::onProgressChanged);
    m_progressFrame.setSingleShot(true);
    m_progressFrame.setInterval(kProgressFrameMs);
    connect(&m_progressFrame, &QTimer::timeout, this, &MainWindow::showProgress);
    connect(m_search, &GallerySearch::failed, this, &MainWindow::onSearchFailed);
    // The rows a download takes are those of a finished search, never a list still filling.
    connect(m_search, &GallerySearch::started, this, &MainWindow::updateButtons);
    connect(m_search, &GallerySearch::finished, this, &MainWindow::updateButtons);
    connect(this, &MainWindow::catalogueLoaded, this, &MainWindow::onCatalogueLoaded);
    connect(ui.galleryView, &QWidget::customContextMenuRequested, this, &MainWindow::onGalleryMenu);
    ui.galleryView->installEventFilter(this);
    connect(ui.galleryView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::checkRetryable);
    connect(ui.downloadSelectedAction, &QAction::triggered, this, &MainWindow::onDownloadSelected);
    connect(ui.retryFailedAction, &QAction::triggered, this, &MainWindow::onRetryFailed);
    connect(ui.previewAction, &QAction::triggered, this, &MainWindow::onPreview);
    connect(ui.galleryView, &QAbstractItemView::doubleClicked, this, &MainWindow::onPreview);
    connect(m_controller, &DownloadController::activityChanged, this, &MainWindow::updateButtons);
    connect(m_controller, &DownloadController::runStarted, this, &MainWindow::onRunStarted);
    connect(m_controller, &DownloadController::runFinished, this, &MainWindow::onRunFinished);
    connect(m_controller, &DownloadController::cacheCounted, this, &MainWindow::onCacheCounted);
    connect(m_controller, &DownloadController::cacheCleared, this, &MainWindow::onCacheCleared);
}

void MainWindow::onCountersChanged(const QString &galleries, const QString &pictures) {
    m_ui->galleriesCounter->setText(galleries);
    m_ui->picturesCounter->setText(pictures);
}

// QProgressBar paints itself at once, not at the next frame, whenever a new value moves it by a
// pixel, and a run steps it for every picture: thousands of paints a second, most of the window's
// time. The bar takes the list's latest progress once a frame instead.
void MainWindow::onProgressChanged() {
    if (!m_progressFrame.isActive())
        m_progressFrame.start();
}

void MainWindow::showProgress() {
    const int value = m_list->progressValue(), maximum = m_list->progressMaximum();
    // A range of 0..0 would make the bar spin as "busy"; an empty bar is what is meant.
    m_ui->progressBar->setRange(0, qMax(1, maximum));
    m_ui->progressBar->setValue(value);
    m_ui->progressBar->setAccessibleDescription(
        QStringLiteral("已完成 %1 / %2").arg(QString::number(value), QString::number(maximum)));
}

void MainWindow::onSearchFailed(const QString &message) {
    updateButtons();
    showNoticeLater(this, noticeCaption, message);
}

void MainWindow::onCatalogueLoaded(bool ok, const QString &message) {
    if (!ok)
        Dialogs::of(this).error(message);
}

void MainWindow::installShortcuts() {
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &MainWindow::stopDownload);
    for (const QKeySequence &keys : {QKeySequence(QKeySequence::Find), QKeySequence(Qt::CTRL | Qt::Key_L)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &MainWindow::goToKeyword);
    connect(new QShortcut(QKeySequence(Qt::Key_F10), this), &QShortcut::activated, m_ui->menuBar,
            &KeyboardMenuBar::enter);
}

void MainWindow::goToKeyword() {
    m_ui->keywordEdit->setFocus(Qt::ShortcutFocusReason);
    m_ui->keywordEdit->selectAll();
}

void MainWindow::stopDownload() {
    m_controller->stop();
}

void MainWindow::startLoadingCatalogue() {
    m_ui->savePath->setText(QDir::currentPath());
    m_ui->savePath->adjustSize();
    TextPlacement::alignBaseline(m_ui->savePath, m_ui->savePathLabel);
    // Reading a large catalogue takes a moment: it happens off the user-interface thread, so the
    // window is there at once, and a search started meanwhile waits for it on its own thread.
    m_loading = std::make_unique<Worker>(m_pool);
    m_loading->start([this, catalogue = m_catalogue](Worker::Context &context) {
        bool ok = true;
        QString message;
        try {
            catalogue->index(context.stopToken());
        } catch (const JetError &e) {
            ok = false;
            message = e.message();
        }
        context.report([this, ok, message] { emit catalogueLoaded(ok, message); });
    });
}

void MainWindow::onQuery() {
    const QString keyword = m_ui->keywordEdit->text();
    // The whole catalogue is announced first, and listed once the notice is dismissed.
    if (keyword.isEmpty())
        showNoticeLater(this, noticeCaption, QStringLiteral("正在加载所有数据，稍等几秒！"),
                        [this, keyword] { m_search->query(keyword); });
    else
        m_search->query(keyword);
}

void MainWindow::onDownloadOrStop() {
    if (m_controller->isDownloading())
        m_controller->stop();
    else
        startDownload();
}

void MainWindow::updateButtons() {
    const bool downloading = m_controller->isDownloading();
    const bool listSettled = m_controller->listSettled();
    m_ui->downloadButton->setText(downloading ? QStringLiteral("停止") : QStringLiteral("下载"));
    m_ui->downloadButton->setAccessibleDescription(downloading ? QStringLiteral("停止正在进行的下载")
                                                               : QStringLiteral("下载列表中的全部组图"));
    m_ui->downloadButton->setEnabled(downloading || listSettled);
    m_ui->queryButton->setEnabled(!downloading);
    const bool selected = m_ui->galleryView->selectionModel()->hasSelection();
    m_ui->downloadSelectedAction->setEnabled(!downloading && listSettled && selected);
    m_ui->retryFailedAction->setEnabled(!downloading && listSettled && selected && !m_retryable.isEmpty());
}

// 重试失败的图片 is offered for the selected galleries whose newest run left pictures unsaved, as the
// record says (also of runs before the program was last started). The record is read off the
// window's thread; the menu, open meanwhile, takes the answer as it comes.
void MainWindow::checkRetryable() {
    m_retryable.clear();
    updateButtons();
    QStringList titles;
    for (const DownloadRow &row : selectedRows()) {
        if (titles.size() >= kRetryCheckedTitles)
            break;
        titles << row.title;
    }
    m_retryCheck = std::make_unique<Worker>(m_pool);
    if (titles.isEmpty())
        return;
    m_retryCheck->start([this, titles, file = RunRecord::defaultFile()](Worker::Context &context) {
        QSet<QString> retryable;
        try {
            if (QFileInfo::exists(file)) {
                RunRecord record(file);
                for (const QString &title : titles) {
                    if (context.stopRequested())
                        return;
                    if (const std::optional<qint64> run = record.lastRunWithTitle(title);
                        run && !record.unsaved(*run, title).empty())
                        retryable.insert(title);
                }
            }
        } catch (const RecordError &) {
            // Without the record there is nothing to retry from.
        }
        context.report([this, retryable] { onRetryableChecked(retryable); });
    });
}

void MainWindow::onRetryableChecked(const QSet<QString> &titles) {
    m_retryable = titles;
    updateButtons();
}

void MainWindow::onPreview() {
    const QModelIndex current = m_ui->galleryView->currentIndex();
    if (current.isValid())
        m_previews->open(m_list->title(current.row()), QString(), this);
}

std::vector<DownloadRow> MainWindow::selectedRows() const {
    std::vector<DownloadRow> rows;
    QModelIndexList selected = m_ui->galleryView->selectionModel()->selectedRows();
    std::sort(selected.begin(), selected.end());
    for (const QModelIndex &index : selected)
        rows.push_back({index.row(), m_list->title(index.row()), m_list->row(index.row()).number});
    return rows;
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    // The Menu key (and Shift+F10) open the list's menu at the current row, whatever the platform
    // makes of the key.
    if (watched == m_ui->galleryView && MenuKey::opensMenu(event)) {
        onGalleryMenu(MenuKey::menuPosition(m_ui->galleryView));
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::onGalleryMenu(const QPoint &position) {
    updateButtons();
    QMenu menu(this);
    menu.addAction(m_ui->previewAction);
    menu.addSeparator();
    menu.addAction(m_ui->downloadSelectedAction);
    menu.addAction(m_ui->retryFailedAction);
    menu.exec(m_ui->galleryView->viewport()->mapToGlobal(position));
}

void MainWindow::startDownload() {
    // The run works from the rows as they stand; no search may change them until it ends.
    std::vector<DownloadRow> rows;
    rows.reserve(m_list->rows().size());
    for (int r = 0; r < m_list->rowCount(); ++r)
        rows.push_back({r, m_list->title(r), m_list->row(r).number});
    m_controller->download(std::move(rows));
}

void MainWindow::onDownloadSelected() {
    m_controller->download(selectedRows());
}

void MainWindow::onRetryFailed() {
    m_controller->retryRows(selectedRows());
}

void MainWindow::onRunStarted(DownloadRun *run) {
    m_previews->follow(run);
    // The run is in the record by the time it has a folder: the history shows it going on.
    connect(run, &DownloadRun::runFolderReady, this, &MainWindow::onRunFolderReady);
}

void MainWindow::onRunFolderReady() {
    if (m_history)
        m_history->reload();
}

HistoryWindow *MainWindow::history() const {
    return m_history.get();
}

bool MainWindow::retryRunFolder(const QString &runFolder, const PicturePlaces &only) {
    if (const QString busy = m_controller->busyReason(); !busy.isEmpty()) {
        showNoticeLater(this, noticeCaption, busy);
        return false;
    }
    return m_controller->retryRunFolder(runFolder, only);
}

void MainWindow::onHistory() {
    if (!m_history) {
        m_history = std::make_unique<HistoryWindow>(m_pool, *m_previews);
        // Over the main window, where the eye already is.
        SecondaryWindow::centreOver(m_history.get(), this);
        connect(m_history.get(), &HistoryWindow::retryRequested, this, &MainWindow::retryRunFolder);
        // What a download did shows in the history once it ends.
        connect(this, &MainWindow::downloadEnded, m_history.get(), &HistoryWindow::reload);
        connect(m_history.get(), &HistoryWindow::forgotten, this, &MainWindow::onHistoryForgotten);
    } else if (m_history->isHidden()) {
        // Closed, it is kept; shown again, it reads the record as it is now.
        m_history->reload();
    }
    m_history->show();
    m_history->raise();
    m_history->activateWindow();
}

// Rows whose pictures the history deleted no longer show them as saved.
void MainWindow::onHistoryForgotten() {
    checkRetryable();
    QStringList gone;
    for (const QString &folder : m_list->runFolders())
        if (!QFileInfo::exists(folder))
            gone << folder;
    m_list->forgetRunFolders(gone);
}

QWidget *MainWindow::windowInUse() {
    QWidget *active = QApplication::activeWindow();
    // A box or dialog on screen speaks for the window it belongs to.
    while (qobject_cast<QDialog *>(active) && active->parentWidget())
        active = active->parentWidget()->window();
    return active ? active : this;
}

void MainWindow::onRunFinished(const DownloadSummary &summary, bool retry) {
    checkRetryable();
    // Over the window the user is in (a preview, 下载记录), which stays in front.
    QWidget *over = windowInUse();
    if (retry && summary.ending() == RunEnding::Completed &&
        summary.picturesSaved + summary.picturesFailed == 0) {
        showNoticeLater(over, noticeCaption, QStringLiteral("所选组图没有需要重试的图片。"));
    } else {
        QString text = endingText(summary);
        if (!summary.recordError.isEmpty() && summary.recordError != summary.error)
            text += QStringLiteral("\n（这次下载没有记录：%1）").arg(summary.recordError);
        if (summary.ending() == RunEnding::Completed) {
            const QString folder = summary.runFolder;
            const QPointer<QWidget> asker = over;
            showNoticeLater(over, noticeCaption, text,
                            [this, asker, folder] { openFolderOrSay(asker ? asker.data() : this, folder); });
        } else {
            showNoticeLater(over, noticeCaption, text);
        }
    }
    tellTheDesktop(summary);
    emit downloadEnded(summary);
}

// A run that ends while the program is behind other windows, or minimised, is said outside it
// too: a desktop notification with the counts, and the window asking for attention.
void MainWindow::tellTheDesktop(const DownloadSummary &summary) {
    if (QGuiApplication::applicationState() == Qt::ApplicationActive && !isMinimized())
        return;
    const QStringList lines = endingText(summary).split(QLatin1Char('\n'));
    m_notifier->notify(lines.first(), lines.mid(1).join(QLatin1Char('\n')));
    QApplication::alert(this);
}

void MainWindow::showEvent(QShowEvent *event) {
    // Shown, the native window exists and is about to be mapped.
    WindowFrame::tellWindowManager(windowHandle(), false);
    QMainWindow::showEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event) {
    if (m_controller->isDownloading() && !m_closeAgreed) {
        event->ignore();
        askBeforeClosing();
        return;
    }
    m_closeAgreed = false;
    // Everything still running is asked to stop and its reports dropped; the window goes at once.
    // A download aborts its transfers and removes their partial files on its way out, and the
    // pool waits for that at the end of the program.
    m_controller->abandon();
    m_search->cancel();
    m_loading.reset();
    m_retryCheck.reset();
    QMainWindow::closeEvent(event);
}

void MainWindow::askBeforeClosing() {
    if (auto *asking = findChild<QMessageBox *>(QStringLiteral("confirmClose"))) {
        asking->activateWindow();
        return;
    }
    Dialogs &dialogs = Dialogs::of(this);
    QMessageBox *box = dialogs.ask(QStringLiteral("警告"), QStringLiteral("正在下载，确定要退出吗？"),
                                   [this] { agreeToClose(); });
    box->setObjectName(QStringLiteral("confirmClose"));
    // Once the download has ended there is nothing left to ask; its own notice comes instead.
    connect(m_controller->run(), &DownloadRun::finished, box, [&dialogs, box] { dialogs.withdraw(box); });
}

// The run is told to stop, as by 停止; the pool sees it to its end after the window goes.
void MainWindow::agreeToClose() {
    m_controller->stop();
    m_closeAgreed = true;
    close();
}

void MainWindow::onOpenHomePage() {
    const QUrl home(QString::fromUtf8(BuildConfig::homePage));
    if (!DesktopOpener::open(home))
        showNoticeLater(this, noticeCaption,
                        QStringLiteral("无法打开网页浏览器，请手动访问：%1").arg(home.toString()));
}

void MainWindow::onClearCache() {
    if (m_controller->isDownloading()) {
        showNoticeLater(this, noticeCaption,
                        QStringLiteral("正在下载，清理缓存会删除正在写入的图片。请先停止下载再清理。"));
        return;
    }
    // The question says what will go; it is counted first.
    m_controller->countCache(cacheRoot());
}

void MainWindow::onCacheCounted(const CacheClearing::Contents &contents) {
    QString text = QStringLiteral("确定要清理缓存?\n将删除 %1 个下载文件夹，%2 个文件，共 %3。")
                       .arg(contents.runFolders)
                       .arg(contents.files)
                       .arg(sizeText(contents.bytes));
    if (!contents.kept.isEmpty())
        text += QStringLiteral("\n另一个程序正在下载到以下文件夹，不会删除：\n") +
                contents.kept.join(QLatin1Char('\n'));
    QMessageBox *box = Dialogs::of(this).ask(QStringLiteral("警告"), text,
                                             [this] { m_controller->clearCache(cacheRoot()); });
    box->setObjectName(QStringLiteral("confirmClear"));
    // Whatever the answer, the count is spent; 确定 starts the clearing as the count ends.
    connect(box, &QDialog::finished, m_controller, &DownloadController::keepCache);
}

void MainWindow::onCacheCleared(const QStringList &failures) {
    checkRetryable();
    if (!failures.isEmpty())
        showNoticeLater(this, noticeCaption,
                        QStringLiteral("以下内容未能删除：\n") + failures.join(QLatin1Char('\n')));
    emit cacheCleared(failures);
}

void MainWindow::onSettings() {
    auto *dialog = new SettingsDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void MainWindow::onOpenCache() {
    if (const Expected<void> made = FolderTree::ensure(cacheRoot()); !made) {
        showNoticeLater(this, noticeCaption, made.error().message);
        return;
    }
    openFolderOrSay(this, cacheRoot());
}
