#include "app/mainwindow.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTableView>
#include <QUrl>

#include "app/desktopopener.h"
#include "app/dialogs.h"
#include "app/galleryheaderview.h"
#include "app/galleryitemdelegate.h"
#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "app/historywindow.h"
#include "app/keyboardmenubar.h"
#include "app/menukey.h"
#include "app/notice.h"
#include "app/previewwindows.h"
#include "app/settingsdialog.h"
#include "app/textplacement.h"
#include "app/windowframe.h"
#include "buildconfig.h"
#include "catalogue/catalogue.h"
#include "download/downloadrules.h"
#include "download/downloadrun.h"
#include "platform/foldertree.h"
#include "platform/jettable.h"
#include "platform/worker.h"
#include "record/cachelayout.h"
#include "record/runhistory.h"
#include "record/runrecord.h"
#include "settings/downloadsettingsstore.h"

namespace {
const QColor inactiveCaptionText(67, 78, 84);
const QColor windowColour(255, 255, 255);
const QColor silver(192, 192, 192);
const QColor cream(255, 251, 240);
const QColor light3d(227, 227, 227);

QString cacheRoot() {
    return cacheRootIn(QDir::currentPath());
}

void setTextColour(QWidget *w, const QColor &colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    w->setPalette(p);
}
} // namespace

MainWindow::MainWindow(WorkerPool &pool, Catalogue &catalogue, QWidget *parent)
    : QMainWindow(parent), m_pool(pool), m_catalogue(catalogue) {
    setObjectName(QStringLiteral("mainWindow"));
    const QScreen *screen = QGuiApplication::primaryScreen();
    m_scale = (screen ? screen->logicalDotsPerInchY() : 96.0) / designDpi;
    m_list = new GalleryListModel(this);
    m_search = new GallerySearch(m_pool, m_catalogue, *m_list, this);
    m_previews = new PreviewWindows(m_pool, QString(), this);
    buildControls();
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
    delete m_history;
}

int MainWindow::px(double designPixels) const {
    return int(std::lround(designPixels * m_scale));
}

QFont MainWindow::designFont(const QString &family, double pixelHeight, bool bold) const {
    QFont f(family);
    f.setPixelSize(qMax(1, px(pixelHeight)));
    f.setBold(bold);
    return f;
}

void MainWindow::buildControls() {
    setWindowTitle(QString::fromUtf8(BuildConfig::productTitle));
    setWindowIcon(QIcon(QStringLiteral(":/pelix.svg")));
    setWindowFlags(frameFlags());
    setFont(designFont(QStringLiteral("Arial"), 13));

    buildMenu();
    auto *client = new QWidget(this);
    client->setAutoFillBackground(true);
    QPalette face = client->palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    client->setPalette(face);
    client->setFixedSize(px(769), px(515));
    setCentralWidget(client);
    buildTopPanel(client);
    buildList(client);
    buildBottomPanel(client);
    setTabOrder(m_keywordEdit, m_queryButton);
    setTabOrder(m_queryButton, m_downloadButton);
    setTabOrder(m_downloadButton, m_galleryView);

    adjustSize();
    setFixedSize(sizeHint());
    if (screen())
        move(screen()->availableGeometry().center() - rect().center());
}

Qt::WindowFlags MainWindow::frameFlags() {
    // A window of one size: the frame offers the system menu, minimise and close, nothing that
    // would resize it.
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;
}

QLabel *MainWindow::addLabel(QWidget *parent, const char *name, const QString &text, QPoint at,
                             const QFont &font, const QColor &colour) {
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(font);
    setTextColour(l, colour);
    l->move(px(at.x()), px(at.y()));
    l->adjustSize();
    return l;
}

void MainWindow::buildMenu() {
    auto *bar = new KeyboardMenuBar(this);
    setMenuBar(bar);
    m_homePageAction = bar->addAction(QStringLiteral("网站首页"), this, &MainWindow::onOpenHomePage);
    m_clearCacheAction = bar->addAction(QStringLiteral("清理缓存"), this, &MainWindow::onClearCache);
    m_openCacheAction = bar->addAction(QStringLiteral("打开目录"), this, &MainWindow::onOpenCache);
    m_settingsAction = bar->addAction(QStringLiteral("设置"), this, &MainWindow::onSettings);
    m_historyAction = bar->addAction(QStringLiteral("下载记录"), this, &MainWindow::onHistory);
    m_historyAction->setObjectName(QStringLiteral("historyAction"));
    m_historyAction->setToolTip(QStringLiteral("查看以前的每次下载：重试、校验、删除"));
    m_homePageAction->setObjectName(QStringLiteral("homePageAction"));
    m_clearCacheAction->setObjectName(QStringLiteral("clearCacheAction"));
    m_openCacheAction->setObjectName(QStringLiteral("openCacheAction"));
    m_settingsAction->setObjectName(QStringLiteral("settingsAction"));
    bar->setAccessibleName(QStringLiteral("菜单栏"));
    bar->setAccessibleDescription(QStringLiteral("按 F10 进入菜单栏，左右方向键选择，回车执行"));
    m_homePageAction->setToolTip(QStringLiteral("在网页浏览器中打开网站首页"));
    m_clearCacheAction->setToolTip(QStringLiteral("删除保存在 CaChe 文件夹中的全部图片"));
    m_openCacheAction->setToolTip(QStringLiteral("在文件浏览器中打开 CaChe 文件夹"));
    m_settingsAction->setToolTip(QStringLiteral("修改下载设置：同时下载数、时限、Referer、Cookie、代理等"));
}

void MainWindow::buildTopPanel(QWidget *client) {
    const int width = client->width();
    m_topPanel = new QWidget(client);
    m_topPanel->setObjectName(QStringLiteral("topPanel"));
    m_topPanel->setGeometry(0, 0, width, px(88));
    m_topPanel->setAutoFillBackground(true);
    QPalette dark = m_topPanel->palette();
    dark.setColor(QPalette::Window, inactiveCaptionText);
    m_topPanel->setPalette(dark);

    const QFont note = designFont(QStringLiteral("Arial"), 15);
    const QFont counter = designFont(QStringLiteral("Arial"), 15, true);
    m_keywordLabel = addLabel(m_topPanel, "keywordLabel", QStringLiteral("关键词："), {27, 19},
                              designFont(QStringLiteral("Tahoma"), 18), windowColour);
    m_keywordLabel->resize(qMax(m_keywordLabel->width(), px(72)), px(22));

    m_keywordEdit = new QLineEdit(m_topPanel);
    m_keywordEdit->setObjectName(QStringLiteral("keywordEdit"));
    m_keywordEdit->setFont(designFont(QStringLiteral("Arial"), 20));
    m_keywordEdit->setGeometry(px(102), px(15), px(403), px(31));
    TextPlacement::centreVertically(m_keywordEdit);
    // A screen reader names the field by its label.
    m_keywordLabel->setBuddy(m_keywordEdit);

    m_queryButton = new QPushButton(QStringLiteral("查询"), m_topPanel);
    m_queryButton->setObjectName(QStringLiteral("queryButton"));
    m_queryButton->setGeometry(px(511), px(13), px(135), px(35));
    m_downloadButton = new QPushButton(QStringLiteral("下载"), m_topPanel);
    m_downloadButton->setObjectName(QStringLiteral("downloadButton"));
    m_downloadButton->setGeometry(px(652), px(13), px(90), px(35));

    m_hintLabel =
        addLabel(m_topPanel, "hintLabel", QStringLiteral("备注：留空查询为全部，输入关键词敲回车可搜索"),
                 {102, 59}, note, silver);
    m_galleriesLabel =
        addLabel(m_topPanel, "galleriesLabel", QStringLiteral("组图数："), {511, 59}, note, silver);
    m_galleriesCounter =
        addLabel(m_topPanel, "galleriesCounter", QStringLiteral("0"), {576, 59}, counter, cream);
    m_picturesLabel =
        addLabel(m_topPanel, "picturesLabel", QStringLiteral("图片数："), {621, 59}, note, silver);
    m_picturesCounter =
        addLabel(m_topPanel, "picturesCounter", QStringLiteral("0"), {686, 59}, counter, cream);
    m_galleriesCounter->setMinimumWidth(px(621 - 576 - 2));
    m_picturesCounter->setMinimumWidth(width - px(686));
    TextPlacement::alignBaseline(m_galleriesCounter, m_galleriesLabel);
    TextPlacement::alignBaseline(m_picturesCounter, m_picturesLabel);

    m_keywordEdit->setAccessibleDescription(m_hintLabel->text());
    m_queryButton->setAccessibleDescription(QStringLiteral("列出标题含有关键词的组图"));
    m_galleriesCounter->setAccessibleName(QStringLiteral("组图数"));
    m_picturesCounter->setAccessibleName(QStringLiteral("图片数"));

    connect(m_queryButton, &QPushButton::clicked, this, &MainWindow::onQuery);
    connect(m_keywordEdit, &QLineEdit::returnPressed, m_queryButton, &QPushButton::click);
    connect(m_downloadButton, &QPushButton::clicked, this, &MainWindow::onDownloadOrStop);
    connect(m_list, &GalleryListModel::countersChanged, this,
            [this](const QString &galleries, const QString &pictures) {
                m_galleriesCounter->setText(galleries);
                m_picturesCounter->setText(pictures);
            });
    connect(m_search, &GallerySearch::failed, this, [this](const QString &message) {
        updateButtons();
        showNoticeLater(this, noticeCaption, message);
    });
    // The rows a download takes are those of a finished search, never a list still filling.
    connect(m_search, &GallerySearch::started, this, &MainWindow::updateButtons);
    connect(m_search, &GallerySearch::finished, this, &MainWindow::updateButtons);
    connect(this, &MainWindow::catalogueLoaded, this, [this](bool ok, const QString &message) {
        if (!ok)
            Dialogs::of(this).error(message);
    });
}

void MainWindow::buildList(QWidget *client) {
    m_galleryView = new QTableView(client);
    m_galleryView->setObjectName(QStringLiteral("galleryView"));
    m_galleryView->setHorizontalHeader(new GalleryHeaderView(m_galleryView));
    m_galleryView->setModel(m_list);
    m_galleryView->setItemDelegate(new GalleryItemDelegate(m_galleryView));
    m_galleryView->setGeometry(0, px(88), client->width(), px(515 - 88 - 35 - 20));
    m_galleryView->setFont(designFont(QStringLiteral("Arial"), 17));
    QPalette lvp = m_galleryView->palette();
    lvp.setColor(QPalette::Base, light3d);
    lvp.setColor(QPalette::AlternateBase, light3d);
    lvp.setColor(QPalette::Text, Qt::black);
    m_galleryView->setPalette(lvp);
    m_galleryView->setShowGrid(true);
    m_galleryView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_galleryView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_galleryView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_galleryView->setWordWrap(false);
    m_galleryView->setSortingEnabled(false);
    // Tab leaves the list for the next control instead of walking its cells.
    m_galleryView->setTabKeyNavigation(false);
    m_galleryView->verticalHeader()->hide();
    m_galleryView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_galleryView->verticalHeader()->setDefaultSectionSize(QFontMetrics(m_galleryView->font()).height() +
                                                           px(4));
    QHeaderView *header = m_galleryView->horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The header view takes the desktop's smaller header font unless told otherwise.
    header->setFont(m_galleryView->font());
    const int widths[] = {60, 530, 50, 70};
    for (int c = 0; c < GalleryListModel::ColumnCount; ++c)
        m_galleryView->setColumnWidth(c, px(widths[c]));
    m_galleryView->setAccessibleName(QStringLiteral("组图列表"));
    m_galleryView->setAccessibleDescription(
        QStringLiteral("查询到的组图：序号、组图名称、数量和下载状态。回车或双击预览，菜单键打开列表菜单"));
    // The current row's frame moves with it: the view itself repaints only the cell.
    connect(m_galleryView->selectionModel(), &QItemSelectionModel::currentChanged, m_galleryView->viewport(),
            qOverload<>(&QWidget::update));

    m_galleryView->setContextMenuPolicy(Qt::CustomContextMenu);
    m_downloadSelectedAction = new QAction(QStringLiteral("下载选中的组图"), this);
    m_downloadSelectedAction->setObjectName(QStringLiteral("downloadSelectedAction"));
    m_retryFailedAction = new QAction(QStringLiteral("重试失败的图片"), this);
    m_retryFailedAction->setObjectName(QStringLiteral("retryFailedAction"));
    connect(m_galleryView, &QWidget::customContextMenuRequested, this, &MainWindow::onGalleryMenu);
    m_galleryView->installEventFilter(this);
    connect(m_galleryView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::updateButtons);
    connect(m_downloadSelectedAction, &QAction::triggered, this, &MainWindow::onDownloadSelected);
    connect(m_retryFailedAction, &QAction::triggered, this, &MainWindow::onRetryFailed);
    // Enter on the list, a double-click on a row or the menu's 预览 shows the row's pictures.
    m_previewAction = new QAction(QStringLiteral("预览"), this);
    m_previewAction->setObjectName(QStringLiteral("previewAction"));
    m_previewAction->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    m_previewAction->setShortcutContext(Qt::WidgetShortcut);
    m_galleryView->addAction(m_previewAction);
    connect(m_previewAction, &QAction::triggered, this, &MainWindow::onPreview);
    connect(m_galleryView, &QAbstractItemView::doubleClicked, this, &MainWindow::onPreview);
}

void MainWindow::buildBottomPanel(QWidget *client) {
    const int width = client->width();
    m_progressBar = new QProgressBar(client);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setGeometry(0, px(515 - 35 - 20), width, px(20));
    m_progressBar->setRange(0, 10);
    m_progressBar->setValue(0);
    m_progressBar->setTextVisible(false);
    m_progressBar->setAccessibleName(QStringLiteral("下载进度"));
    connect(m_list, &GalleryListModel::progressChanged, this, [this](int value, int maximum) {
        // A range of 0..0 would make the bar spin as "busy"; an empty bar is what is meant.
        m_progressBar->setRange(0, qMax(1, maximum));
        m_progressBar->setValue(value);
        m_progressBar->setAccessibleDescription(
            QStringLiteral("已完成 %1 / %2").arg(QString::number(value), QString::number(maximum)));
    });
    m_progressBar->setAccessibleDescription(QStringLiteral("已完成 0 / 0"));

    m_bottomPanel = new QWidget(client);
    m_bottomPanel->setObjectName(QStringLiteral("bottomPanel"));
    m_bottomPanel->setGeometry(0, px(515 - 35), width, px(35));
    m_savePathLabel =
        addLabel(m_bottomPanel, "savePathLabel", QStringLiteral("保存路径："), {19, 11}, font(), Qt::black);
    m_savePath = addLabel(m_bottomPanel, "savePath", QString(), {100, 11}, font(), Qt::black);
    m_savePath->setAccessibleName(QStringLiteral("保存路径"));
}

void MainWindow::installShortcuts() {
    auto *stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(stop, &QShortcut::activated, this, [this] {
        if (m_download)
            m_download->stop();
    });
    const auto toKeyword = [this] {
        m_keywordEdit->setFocus(Qt::ShortcutFocusReason);
        m_keywordEdit->selectAll();
    };
    for (const QKeySequence &keys : {QKeySequence(QKeySequence::Find), QKeySequence(Qt::CTRL | Qt::Key_L)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, toKeyword);
    connect(new QShortcut(QKeySequence(Qt::Key_F10), this), &QShortcut::activated, this,
            [this] { static_cast<KeyboardMenuBar *>(menuBar())->enter(); });
}

void MainWindow::startLoadingCatalogue() {
    m_savePath->setText(QDir::currentPath());
    m_savePath->adjustSize();
    TextPlacement::alignBaseline(m_savePath, m_savePathLabel);
    // Reading a large catalogue takes a moment: it happens off the user-interface thread, so the
    // window is there at once, and a search started meanwhile waits for it on its own thread.
    m_loading = std::make_unique<Worker>(m_pool);
    m_loading->start([this, &catalogue = m_catalogue](Worker::Context &context) {
        bool ok = true;
        QString message;
        try {
            catalogue.index(context.stopToken());
        } catch (const JetError &e) {
            ok = false;
            message = e.message();
        }
        context.report([this, ok, message] { emit catalogueLoaded(ok, message); });
    });
}

void MainWindow::onQuery() {
    const QString keyword = m_keywordEdit->text();
    // The whole catalogue is announced first, and listed once the notice is dismissed.
    if (keyword.isEmpty())
        showNoticeLater(this, noticeCaption, QStringLiteral("正在加载所有数据，稍等几秒！"),
                        [this, keyword] { m_search->query(keyword); });
    else
        m_search->query(keyword);
}

void MainWindow::onDownloadOrStop() {
    if (m_download)
        m_download->stop();
    else
        startDownload();
}

void MainWindow::updateButtons() {
    const bool downloading = m_download != nullptr;
    const bool listSettled = !m_search->isRunning() && !m_clearing;
    m_downloadButton->setText(downloading ? QStringLiteral("停止") : QStringLiteral("下载"));
    m_downloadButton->setAccessibleDescription(downloading ? QStringLiteral("停止正在进行的下载")
                                                           : QStringLiteral("下载列表中的全部组图"));
    m_downloadButton->setEnabled(downloading || listSettled);
    m_queryButton->setEnabled(!downloading);
    const bool selected = m_galleryView->selectionModel()->hasSelection();
    m_downloadSelectedAction->setEnabled(!downloading && listSettled && selected);
    m_retryFailedAction->setEnabled(!downloading && listSettled && selected);
}

void MainWindow::onPreview() {
    const QModelIndex current = m_galleryView->currentIndex();
    if (current.isValid())
        m_previews->open(m_list->title(current.row()));
}

std::vector<DownloadRow> MainWindow::selectedRows() const {
    std::vector<DownloadRow> rows;
    QModelIndexList selected = m_galleryView->selectionModel()->selectedRows();
    std::sort(selected.begin(), selected.end());
    for (const QModelIndex &index : selected)
        rows.push_back({index.row(), m_list->title(index.row()), m_list->row(index.row()).number});
    return rows;
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    // The Menu key (and Shift+F10) open the list's menu at the current row, whatever the platform
    // makes of the key.
    if (watched == m_galleryView && MenuKey::opensMenu(event)) {
        onGalleryMenu(MenuKey::menuPosition(m_galleryView));
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::onGalleryMenu(const QPoint &position) {
    updateButtons();
    QMenu menu(this);
    menu.addAction(m_previewAction);
    menu.addSeparator();
    menu.addAction(m_downloadSelectedAction);
    menu.addAction(m_retryFailedAction);
    menu.exec(m_galleryView->viewport()->mapToGlobal(position));
}

void MainWindow::startDownload() {
    // The run works from the rows as they stand; no search may change them until it ends.
    std::vector<DownloadRow> rows;
    rows.reserve(m_list->rows().size());
    for (int r = 0; r < m_list->rowCount(); ++r)
        rows.push_back({r, m_list->title(r), m_list->row(r).number});
    startFreshRun(std::move(rows));
}

void MainWindow::onDownloadSelected() {
    startFreshRun(selectedRows());
}

static QList<int> rowsOf(const std::vector<DownloadRow> &rows) {
    QList<int> out;
    out.reserve(qsizetype(rows.size()));
    for (const DownloadRow &row : rows)
        out << row.row;
    return out;
}

void MainWindow::onRetryFailed() {
    std::vector<DownloadRow> rows = selectedRows();
    const QList<int> listed = rowsOf(rows);
    m_retrying = true;
    startRun(new DownloadRun(m_pool, RetryRequest{std::move(rows), QString()}, loadDownloadSettings(), this),
             listed);
}

void MainWindow::startFreshRun(std::vector<DownloadRow> rows) {
    m_retrying = false;
    const QList<int> listed = rowsOf(rows);
    DownloadRun *run = m_pictureLookup ? new DownloadRun(m_pool, m_pictureLookup, QDir::currentPath(),
                                                         std::move(rows), loadDownloadSettings(), this)
                                       : new DownloadRun(m_pool, m_catalogue, QDir::currentPath(),
                                                         std::move(rows), loadDownloadSettings(), this);
    startRun(run, listed);
}

void MainWindow::startRun(DownloadRun *run, const QList<int> &rows, bool listed) {
    if (m_download || m_search->isRunning() || m_clearing) {
        delete run;
        return;
    }
    m_download = run;
    // Nothing an earlier run showed stays on the rows this run fetches; other rows keep theirs.
    m_list->resetRows(rows);
    connect(m_download, &DownloadRun::resetProgress, m_list, &GalleryListModel::resetProgress);
    connect(m_download, &DownloadRun::stepProgress, m_list, &GalleryListModel::stepProgress);
    connect(m_download, &DownloadRun::runFolderReady, this,
            [this](const QString &folder) { m_runFolder = folder; });
    // A run retried from the history numbers its galleries itself: the list's rows are not its.
    if (listed)
        showOnRows(m_download);
    connect(m_download, &DownloadRun::finished, this, &MainWindow::downloadFinished);
    m_previews->follow(m_download);
    m_download->start();
    updateButtons();
}

void MainWindow::showOnRows(DownloadRun *run) {
    connect(run, &DownloadRun::rowProgress, m_list, &GalleryListModel::setProgress);
    connect(run, &DownloadRun::galleryPlanned, m_list,
            [this](const QList<int> &galleryRows) { m_list->setRunFolder(galleryRows, m_runFolder); });
    connect(run, &DownloadRun::pictureFailed, m_list,
            [this](const QList<int> &galleryRows, const QString &, int position, const QString &url,
                   const QString &reason) {
                for (int row : galleryRows)
                    m_list->addFailure(row, position, url, reason);
            });
    connect(run, &DownloadRun::pictureSuspected, m_list,
            [this](const QList<int> &galleryRows, const QString &, int position, const QString &url) {
                for (int row : galleryRows)
                    m_list->addSuspect(row, position, url);
            });
}

HistoryWindow *MainWindow::history() const {
    return m_history.data();
}

bool MainWindow::retryRunFolder(const QString &runFolder) {
    if (m_download || m_search->isRunning() || m_clearing) {
        showNoticeLater(this, noticeCaption,
                        m_download
                            ? QStringLiteral("正在下载，一次只能进行一个下载。请等这次下载结束后再重试。")
                            : QStringLiteral("请等查询或清理缓存结束后再重试。"));
        return false;
    }
    m_retrying = true;
    startRun(new DownloadRun(m_pool, RetryRequest{{}, runFolder}, loadDownloadSettings(), this), {}, false);
    return true;
}

void MainWindow::onHistory() {
    if (!m_history) {
        m_history = new HistoryWindow(m_pool, *m_previews);
        m_history->setAttribute(Qt::WA_DeleteOnClose);
        // Over the main window, where the eye already is.
        if (screen()) {
            const QRect room = screen()->availableGeometry();
            QRect placed(QPoint(), m_history->size().boundedTo(room.size() - QSize(16, 48)));
            placed.moveCenter(frameGeometry().center());
            placed.moveTopLeft(
                {std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() - placed.width())),
                 std::clamp(placed.top(), room.top(),
                            std::max(room.top(), room.bottom() - placed.height()))});
            m_history->setGeometry(placed);
        }
        connect(m_history, &HistoryWindow::retryRequested, this, &MainWindow::retryRunFolder);
        // What a download did shows in the history once it ends.
        connect(this, &MainWindow::downloadEnded, m_history, &HistoryWindow::reload);
        // Rows whose pictures the history deleted no longer show them as saved.
        connect(m_history, &HistoryWindow::forgotten, this, [this] {
            QStringList gone;
            for (const QString &folder : m_list->runFolders())
                if (!QFileInfo::exists(folder))
                    gone << folder;
            m_list->forgetRunFolders(gone);
        });
    }
    m_history->show();
    m_history->raise();
    m_history->activateWindow();
}

void MainWindow::downloadFinished(const DownloadSummary &summary) {
    m_download->deleteLater();
    m_download = nullptr;
    updateButtons();
    if (m_retrying && summary.ending() == RunEnding::Completed &&
        summary.picturesSaved + summary.picturesFailed == 0) {
        showNoticeLater(this, noticeCaption, QStringLiteral("所选组图没有需要重试的图片。"));
    } else {
        QString text = endingText(summary);
        if (!summary.recordError.isEmpty() && summary.recordError != summary.error)
            text += QStringLiteral("\n（这次下载没有记录：%1）").arg(summary.recordError);
        if (summary.ending() == RunEnding::Completed) {
            const QString folder = summary.runFolder;
            showNoticeLater(this, noticeCaption, text, [this, folder] { openFolderOrSay(this, folder); });
        } else {
            showNoticeLater(this, noticeCaption, text);
        }
    }
    emit downloadEnded(summary);
}

void MainWindow::showEvent(QShowEvent *event) {
    // Shown, the native window exists and is about to be mapped.
    WindowFrame::tellWindowManager(windowHandle(), false);
    QMainWindow::showEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event) {
    if (m_download && !m_closeAgreed) {
        event->ignore();
        askBeforeClosing();
        return;
    }
    m_closeAgreed = false;
    // Everything still running is asked to stop and its reports dropped; the window goes at once.
    // A download aborts its transfers and removes their partial files on its way out, and the
    // pool waits for that at the end of the program.
    delete m_download;
    m_download = nullptr;
    m_search->cancel();
    m_loading.reset();
    m_clearing.reset();
    QMainWindow::closeEvent(event);
}

void MainWindow::askBeforeClosing() {
    if (auto *asking = findChild<QMessageBox *>(QStringLiteral("confirmClose"))) {
        asking->activateWindow();
        return;
    }
    Dialogs &dialogs = Dialogs::of(this);
    QMessageBox *box =
        dialogs.ask(QStringLiteral("警告"), QStringLiteral("正在下载，确定要退出吗？"), [this] {
            // The run is told to stop, as by 停止; the pool sees it to its end after the window goes.
            if (m_download)
                m_download->stop();
            m_closeAgreed = true;
            close();
        });
    box->setObjectName(QStringLiteral("confirmClose"));
    // Once the download has ended there is nothing left to ask; its own notice comes instead.
    connect(m_download, &DownloadRun::finished, box, [&dialogs, box] { dialogs.withdraw(box); });
}

void MainWindow::onOpenHomePage() {
    const QUrl home(QString::fromUtf8(BuildConfig::homePage));
    if (!DesktopOpener::open(home))
        showNoticeLater(this, noticeCaption,
                        QStringLiteral("无法打开网页浏览器，请手动访问：%1").arg(home.toString()));
}

void MainWindow::onClearCache() {
    if (m_download) {
        showNoticeLater(this, noticeCaption,
                        QStringLiteral("正在下载，清理缓存会删除正在写入的图片。请先停止下载再清理。"));
        return;
    }
    if (m_clearing)
        return;
    Dialogs::of(this)
        .ask(QStringLiteral("警告"), QStringLiteral("确定要清理缓存?"), [this] { startClearingCache(); })
        ->setObjectName(QStringLiteral("confirmClear"));
}

void MainWindow::startClearingCache() {
    if (m_download || m_clearing)
        return;
    // Deleting many pictures takes a while; the window stays usable, with the download and a
    // second clearing held back until it is done.
    m_clearing = std::make_unique<Worker>(m_pool);
    m_clearing->start([this, root = cacheRoot(), shown = m_list->runFolders()](Worker::Context &context) {
        // Run folders another program is writing stay, with their records, and are named.
        const QStringList failures = clearCache(root, RunRecord::defaultFile(), context.stopToken());
        if (context.stopRequested())
            return;
        QStringList gone;
        for (const QString &folder : shown)
            if (!QFileInfo::exists(folder))
                gone << folder;
        context.report([this, failures, gone] {
            m_clearing.reset();
            // The rows whose pictures were deleted no longer show them as saved.
            m_list->forgetRunFolders(gone);
            updateButtons();
            if (!failures.isEmpty())
                showNoticeLater(this, noticeCaption,
                                QStringLiteral("以下内容未能删除：\n") + failures.join(QLatin1Char('\n')));
            emit cacheCleared(failures);
        });
    });
    updateButtons();
}

void MainWindow::onSettings() {
    auto *dialog = new SettingsDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void MainWindow::onOpenCache() {
    QString error;
    if (!FolderTree::ensure(cacheRoot(), &error)) {
        showNoticeLater(this, noticeCaption, error);
        return;
    }
    openFolderOrSay(this, cacheRoot());
}
