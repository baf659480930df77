/*
 * Builds the fixed set of widgets inside a main window and leaves pointers to them in the layout
 * object for other code to connect and update. The constructor first works out one scale factor,
 * then calls the build steps from the menu down to the bottom panel. Positions and sizes are
 * written in design pixels and pass through px(), and fonts through designFont(), so the scale has
 * to be known before anything is built. No Qt layout arranges the central area: each widget gets
 * explicit coordinates, and a change to one strip's height must be repeated in its neighbours. The
 * widgets belong to their Qt parents, so the pointers are good only as long as the window lives.
 */
#include "app/mainwindowlayout.h"

#include <cmath>

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>

#include "app/focusframe.h"
#include "app/galleryheaderview.h"
#include "app/galleryitemdelegate.h"
#include "app/gallerylistmodel.h"
#include "app/keyboardmenubar.h"
#include "app/textplacement.h"
#include "buildconfig.h"

namespace {
const QColor inactiveCaptionText(67, 78, 84);
const QColor windowColour(255, 255, 255);
const QColor silver(192, 192, 192);
const QColor cream(255, 251, 240);
const QColor light3d(227, 227, 227);
const QColor focusColour(255, 200, 61);

// Sets both roles because widgets differ in which one they draw with: a QLabel with plain text
// uses WindowText, text-entry widgets use Text. The palette is copied, changed and set back, which
// leaves its other colours as they were.
void setTextColour(QWidget *w, const QColor &colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    w->setPalette(p);
}

// A window of one size: the frame offers the system menu, minimise and close, nothing that would
// resize it.
Qt::WindowFlags frameFlags() {
    // CustomizeWindowHint turns off the default set of title bar hints, so only the buttons named
    // here appear and maximise stays out.
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;
}
} // namespace

// Needs a window that has not been shown yet, since setWindowFlags() hides a visible one. The
// order of the build steps matters: buildListActions() attaches an action to the view made by
// buildList(), and buildBottomPanel() reads the font set on the window here.
MainWindowLayout::MainWindowLayout(QMainWindow *window, GalleryListModel *list) {
    const QScreen *screen = QGuiApplication::primaryScreen();
    // The vertical DPI serves both directions, which keeps the proportions. It is read once from
    // the primary screen; with no screen, 96 is assumed.
    m_scale = (screen ? screen->logicalDotsPerInchY() : 96.0) / designDpi;
    window->setWindowTitle(QString::fromUtf8(BuildConfig::productTitle));
    window->setWindowIcon(QIcon(QStringLiteral(":/pelix.svg")));
    window->setWindowFlags(frameFlags());
    window->setFont(designFont(QStringLiteral("Arial"), 13));

    buildMenu(window);
    auto *client = new QWidget(window);
    client->setAutoFillBackground(true);
    QPalette face = client->palette();
    // The client area takes the button face colour as its background. The bottom panel does not
    // fill its own background, so this colour shows through there too.
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    client->setPalette(face);
    client->setFixedSize(px(769), px(515));
    window->setCentralWidget(client);
    buildTopPanel(client);
    buildList(client, list);
    buildListActions(window);
    buildBottomPanel(client);
    QWidget::setTabOrder(keywordEdit, queryButton);
    QWidget::setTabOrder(queryButton, downloadButton);
    QWidget::setTabOrder(downloadButton, galleryView);

    // The size hint already covers the menu bar and the fixed-size client, so this has to follow
    // the build steps. Fixing the size also settles rect() for the centring below: on an available
    // area 1920 wide starting at 0, a window 769 wide goes to x = 959 - 384 = 575.
    window->adjustSize();
    window->setFixedSize(window->sizeHint());
    if (window->screen())
        window->move(window->screen()->availableGeometry().center() - window->rect().center());
}

// Rounds to the nearest whole pixel, halves away from zero: at a scale of 1.5, 35 becomes 52.5 and
// then 53. Sums are best taken before the call, as in px(515 - 35), so that rounding happens once.
int MainWindowLayout::px(double designPixels) const {
    return int(std::lround(designPixels * m_scale));
}

// The size is set in pixels, not points, because px() has already applied the DPI; points would be
// scaled a second time. Qt refuses a pixel size of zero or less, hence the lower limit of 1.
QFont MainWindowLayout::designFont(const QString &family, double pixelHeight, bool bold) const {
    QFont f(family);
    f.setPixelSize(qMax(1, px(pixelHeight)));
    f.setBold(bold);
    return f;
}

// The label is sized to the text and font given here, so the font is set before adjustSize(). A
// longer text set later does not widen it, as no layout manages it; labels whose text grows need a
// width of their own.
QLabel *MainWindowLayout::addLabel(QWidget *parent, const char *name, const QString &text, QPoint at,
                                   const QFont &font, const QColor &colour) const {
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(font);
    setTextColour(l, colour);
    l->move(px(at.x()), px(at.y()));
    l->adjustSize();
    return l;
}

void MainWindowLayout::buildMenu(QMainWindow *window) {
    menuBar = new KeyboardMenuBar(window);
    window->setMenuBar(menuBar);
    // The menu bar shows the actions in the order of these calls, and owns them.
    const auto add = [this](const char *name, const QString &text, const QString &tip) {
        QAction *a = menuBar->addAction(text);
        a->setObjectName(QString::fromLatin1(name));
        a->setToolTip(tip);
        return a;
    };
    homePageAction =
        add("homePageAction", QStringLiteral("网站首页"), QStringLiteral("在网页浏览器中打开网站首页"));
    clearCacheAction = add("clearCacheAction", QStringLiteral("清理缓存"),
                           QStringLiteral("删除保存在 CaChe 文件夹中的全部图片"));
    openCacheAction =
        add("openCacheAction", QStringLiteral("打开目录"), QStringLiteral("在文件浏览器中打开 CaChe 文件夹"));
    settingsAction = add("settingsAction", QStringLiteral("设置"),
                         QStringLiteral("修改下载设置：同时下载数、时限、Referer、Cookie、代理等"));
    historyAction = add("historyAction", QStringLiteral("下载记录"),
                        QStringLiteral("查看以前的每次下载：重试、校验、删除"));
    menuBar->setAccessibleName(QStringLiteral("菜单栏"));
    menuBar->setAccessibleDescription(QStringLiteral("按 F10 进入菜单栏，左右方向键选择，回车执行"));
}

void MainWindowLayout::buildTopPanel(QWidget *client) {
    const int width = client->width();
    topPanel = new QWidget(client);
    topPanel->setObjectName(QStringLiteral("topPanel"));
    topPanel->setGeometry(0, 0, width, px(88));
    topPanel->setAutoFillBackground(true);
    QPalette dark = topPanel->palette();
    dark.setColor(QPalette::Window, inactiveCaptionText);
    topPanel->setPalette(dark);

    const QFont note = designFont(QStringLiteral("Arial"), 15);
    const QFont counter = designFont(QStringLiteral("Arial"), 15, true);
    keywordLabel = addLabel(topPanel, "keywordLabel", QStringLiteral("关键词："), {27, 19},
                            designFont(QStringLiteral("Tahoma"), 18), windowColour);
    // Widens the label to at least 72 design pixels, ending at 27 + 72 = 99, just before the edit
    // field at 102. A wider text keeps its own width.
    keywordLabel->resize(qMax(keywordLabel->width(), px(72)), px(22));

    keywordEdit = new QLineEdit(topPanel);
    keywordEdit->setObjectName(QStringLiteral("keywordEdit"));
    keywordEdit->setFont(designFont(QStringLiteral("Arial"), 20));
    keywordEdit->setGeometry(px(102), px(15), px(403), px(31));
    TextPlacement::centreVertically(keywordEdit);
    // A screen reader names the field by its label.
    keywordLabel->setBuddy(keywordEdit);

    queryButton = new QPushButton(QStringLiteral("查询"), topPanel);
    queryButton->setObjectName(QStringLiteral("queryButton"));
    queryButton->setGeometry(px(511), px(13), px(135), px(35));
    downloadButton = new QPushButton(QStringLiteral("下载"), topPanel);
    downloadButton->setObjectName(QStringLiteral("downloadButton"));
    downloadButton->setGeometry(px(652), px(13), px(90), px(35));

    hintLabel =
        addLabel(topPanel, "hintLabel", QStringLiteral("备注：留空查询为全部，输入关键词敲回车可搜索"),
                 {102, 59}, note, silver);
    galleriesLabel =
        addLabel(topPanel, "galleriesLabel", QStringLiteral("组图数："), {511, 59}, note, silver);
    galleriesCounter = addLabel(topPanel, "galleriesCounter", QStringLiteral("0"), {576, 59}, counter, cream);
    picturesLabel = addLabel(topPanel, "picturesLabel", QStringLiteral("图片数："), {621, 59}, note, silver);
    picturesCounter = addLabel(topPanel, "picturesCounter", QStringLiteral("0"), {686, 59}, counter, cream);
    // The counters start as a narrow "0" and need room for more digits. The first gets 621 - 576 -
    // 2 = 43 design pixels, stopping two short of the next label; the second reaches the panel's
    // right edge.
    galleriesCounter->setMinimumWidth(px(621 - 576 - 2));
    picturesCounter->setMinimumWidth(width - px(686));
    TextPlacement::alignBaseline(galleriesCounter, galleriesLabel);
    TextPlacement::alignBaseline(picturesCounter, picturesLabel);

    // The keyboard's place among them is plain to see on the dark panel.
    focusFrame = new FocusFrame(topPanel, {keywordEdit, queryButton, downloadButton}, focusColour, px(2));

    keywordEdit->setAccessibleDescription(hintLabel->text());
    queryButton->setAccessibleDescription(QStringLiteral("列出标题含有关键词的组图"));
    galleriesCounter->setAccessibleName(QStringLiteral("组图数"));
    picturesCounter->setAccessibleName(QStringLiteral("图片数"));
}

void MainWindowLayout::buildList(QWidget *client, GalleryListModel *list) {
    galleryView = new QTableView(client);
    galleryView->setObjectName(QStringLiteral("galleryView"));
    galleryView->setHorizontalHeader(new GalleryHeaderView(galleryView));
    galleryView->setModel(list);
    galleryView->setItemDelegate(new GalleryItemDelegate(galleryView));
    // The list fills what the other strips leave: 515 - 88 - 35 - 20 = 372 design pixels, from 88
    // down to the progress bar at 460.
    galleryView->setGeometry(0, px(88), client->width(), px(515 - 88 - 35 - 20));
    galleryView->setFont(designFont(QStringLiteral("Arial"), 17));
    // Background and text are set together, so the list stays black on light grey whatever colours
    // the desktop theme uses.
    QPalette lvp = galleryView->palette();
    lvp.setColor(QPalette::Base, light3d);
    lvp.setColor(QPalette::AlternateBase, light3d);
    lvp.setColor(QPalette::Text, Qt::black);
    galleryView->setPalette(lvp);
    galleryView->setShowGrid(true);
    galleryView->setSelectionBehavior(QAbstractItemView::SelectRows);
    galleryView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    galleryView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    galleryView->setWordWrap(false);
    galleryView->setSortingEnabled(false);
    // Tab leaves the list for the next control instead of walking its cells.
    galleryView->setTabKeyNavigation(false);
    galleryView->verticalHeader()->hide();
    galleryView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows share one fixed height, measured from the view's font, so the font must be set first.
    galleryView->verticalHeader()->setDefaultSectionSize(QFontMetrics(galleryView->font()).height() + px(4));
    QHeaderView *header = galleryView->horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The header view takes the desktop's smaller header font unless told otherwise.
    header->setFont(galleryView->font());
    // One width for each model column, in column order; a column added to the model needs an entry
    // here, or the loop reads past the array. The widths add up to 710 of the 769 design pixels,
    // leaving 59 for the frame and a vertical scroll bar. They can be set only once the header and
    // the model are in place.
    const int widths[] = {60, 530, 50, 70};
    for (int c = 0; c < GalleryListModel::ColumnCount; ++c)
        galleryView->setColumnWidth(c, px(widths[c]));
    galleryView->setAccessibleName(QStringLiteral("组图列表"));
    galleryView->setAccessibleDescription(
        QStringLiteral("查询到的组图：序号、组图名称、数量和下载状态。回车或双击预览，菜单键打开列表菜单"));
    // The current row's frame moves with it: the view itself repaints only the cell.
    QObject::connect(galleryView->selectionModel(), &QItemSelectionModel::currentChanged,
                     galleryView->viewport(), qOverload<>(&QWidget::update));
    // A right click or the menu key makes the view emit customContextMenuRequested; the view opens
    // no menu itself.
    galleryView->setContextMenuPolicy(Qt::CustomContextMenu);
}

void MainWindowLayout::buildListActions(QMainWindow *window) {
    downloadSelectedAction = new QAction(QStringLiteral("下载选中的组图"), window);
    downloadSelectedAction->setObjectName(QStringLiteral("downloadSelectedAction"));
    retryFailedAction = new QAction(QStringLiteral("重试失败的图片"), window);
    retryFailedAction->setObjectName(QStringLiteral("retryFailedAction"));
    // Enter on the list, a double-click on a row or the menu's 预览 shows the row's pictures.
    previewAction = new QAction(QStringLiteral("预览"), window);
    previewAction->setObjectName(QStringLiteral("previewAction"));
    // Return and the keypad's Enter are separate keys to Qt, so both are listed.
    previewAction->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    // The shortcut works only while the list itself has the focus, which leaves Return in the
    // keyword field alone. This depends on the action being added to the view.
    previewAction->setShortcutContext(Qt::WidgetShortcut);
    galleryView->addAction(previewAction);
}

void MainWindowLayout::buildBottomPanel(QWidget *client) {
    const int width = client->width();
    progressBar = new QProgressBar(client);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setGeometry(0, px(515 - 35 - 20), width, px(20));
    // A range that is not empty, with the value at 0, draws an empty bar; a range of 0 to 0 would
    // show Qt's moving busy indicator.
    progressBar->setRange(0, 10);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    progressBar->setAccessibleName(QStringLiteral("下载进度"));
    progressBar->setAccessibleDescription(QStringLiteral("已完成 0 / 0"));

    bottomPanel = new QWidget(client);
    bottomPanel->setObjectName(QStringLiteral("bottomPanel"));
    bottomPanel->setGeometry(0, px(515 - 35), width, px(35));
    // This is the font the constructor set on the window, Arial at 13 design pixels.
    const QFont font = client->window()->font();
    savePathLabel =
        addLabel(bottomPanel, "savePathLabel", QStringLiteral("保存路径："), {19, 11}, font, Qt::black);
    savePath = addLabel(bottomPanel, "savePath", QString(), {100, 11}, font, Qt::black);
    savePath->setAccessibleName(QStringLiteral("保存路径"));
}
