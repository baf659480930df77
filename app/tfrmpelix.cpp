/*
 * Builds and runs the main window: a keyword search over a table of galleries, a download of the
 * rows listed, and menu actions for the home page and the cache. The search writes to m_list, the
 * table's model; a download copies its rows and reports progress and status back to it by signals.
 * A loader thread indexes the catalogue meanwhile. m_download is null when no run exists, and
 * starting, clearing the cache and closing all depend on it.
 */
#include "app/tfrmpelix.h"

#include <cmath>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QUrl>

#include "app/pelixapplication.h"
#include "app/shownotice.h"
#include "buildconfig.h"
#include "catalogue/gallerydatabase.h"
#include "catalogue/gallerylist.h"
#include "catalogue/gallerysearch.h"
#include "download/cachelayout.h"
#include "download/down.h"
#include "download/downloadsettingsstore.h"
#include "platform/desktopopener.h"
#include "platform/foldertree.h"
#include "platform/jettable.h"
#include "platform/uithreadqueue.h"

namespace {
const QColor inactiveCaptionText(67, 78, 84);
const QColor windowColour(255, 255, 255);
const QColor silver(192, 192, 192);
const QColor cream(255, 251, 240);
const QColor light3d(227, 227, 227);

// Worked out on each call from the working directory, which DownloadCommand also passes to a run.
// That directory should stay put, as the path label is filled just once.
QString cacheRoot() {
    return CacheRoot(QDir::currentPath());
}

void setTextColour(QWidget *w, const QColor &colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    w->setPalette(p);
}
// A desktop without a file browser (or a headless session) cannot show the folder; the user is
// told where it is instead of nothing happening.
void openFolderOrSay(QWidget *parent, const QString &folder) {
    if (!DesktopOpener::openFolder(folder))
        ShowNoticeLater(parent, noticeCaption,
                        QStringLiteral("无法打开文件浏览器，文件夹位于：%1").arg(folder));
}
} // namespace

// Order matters here: px() needs m_scale, and the controls connect to m_list and m_search.
// FormCreate comes last because it fills a label and starts the thread whose result arrives
// through a connection made in buildControls.
Tfrmpelix::Tfrmpelix(GalleryDatabase &database, QWidget *parent) : QMainWindow(parent), m_database(database) {
    setObjectName(QStringLiteral("frmpelix"));
    const QScreen *screen = QGuiApplication::primaryScreen();
    m_scale = (screen ? screen->logicalDotsPerInchY() : 96.0) / designDpi;
    m_list = new GalleryList(this);
    m_search = new GallerySearch(m_database, *m_list, this);
    buildControls();
    FormCreate();
}

Tfrmpelix::~Tfrmpelix() {
    delete m_download; // stops a run still going and waits for its thread
    m_search->stop();
    // Destroying a joinable std::thread ends the program. The loader also uses this window and its
    // child queue, so it has to finish before they go.
    if (m_loader.joinable())
        m_loader.join();
}

// Rounds to the nearest pixel: at a scale of 1.25, 769 gives 961.25 and so 961, while 515 gives
// 643.75 and so 644.
int Tfrmpelix::px(double designPixels) const {
    return int(std::lround(designPixels * m_scale));
}

QFont Tfrmpelix::designFont(const QString &family, double pixelHeight, bool bold) const {
    QFont f(family);
    f.setPixelSize(qMax(1, px(pixelHeight)));
    f.setBold(bold);
    return f;
}

void Tfrmpelix::buildControls() {
    setWindowTitle(QString::fromUtf8(BuildConfig::productTitle));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(designFont(QStringLiteral("Arial"), 13));

    N1 = menuBar()->addAction(QStringLiteral("网站首页"), this, &Tfrmpelix::N1Click);
    N4 = menuBar()->addAction(QStringLiteral("清理缓存"), this, &Tfrmpelix::N4Click);
    N5 = menuBar()->addAction(QStringLiteral("打开目录"), this, &Tfrmpelix::N5Click);
    N1->setObjectName(QStringLiteral("N1"));
    N4->setObjectName(QStringLiteral("N4"));
    N5->setObjectName(QStringLiteral("N5"));

    auto *client = new QWidget(this);
    client->setAutoFillBackground(true);
    QPalette face = client->palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    client->setPalette(face);
    const int width = px(769);
    client->setFixedSize(width, px(515));
    setCentralWidget(client);

    pnl7 = new QWidget(client);
    pnl7->setObjectName(QStringLiteral("pnl7"));
    pnl7->setGeometry(0, 0, width, px(88));
    pnl7->setAutoFillBackground(true);
    QPalette dark = pnl7->palette();
    dark.setColor(QPalette::Window, inactiveCaptionText);
    pnl7->setPalette(dark);

    auto label = [&](QWidget *parent, const char *name, const QString &text, int x, int y, const QFont &font,
                     const QColor &colour) {
        auto *l = new QLabel(text, parent);
        l->setObjectName(QString::fromLatin1(name));
        l->setFont(font);
        setTextColour(l, colour);
        l->move(px(x), px(y));
        l->adjustSize();
        return l;
    };
    const QFont note = designFont(QStringLiteral("Arial"), 15);
    const QFont counter = designFont(QStringLiteral("Arial"), 15, true);
    lbl2 = label(pnl7, "lbl2", QStringLiteral("关键词："), 27, 19, designFont(QStringLiteral("Tahoma"), 18),
                 windowColour);
    lbl2->resize(qMax(lbl2->width(), px(72)), px(22));

    edtci = new QLineEdit(pnl7);
    edtci->setObjectName(QStringLiteral("edtci"));
    edtci->setFont(designFont(QStringLiteral("Arial"), 20));
    edtci->setGeometry(px(102), px(15), px(403), px(31));

    btn2 = new QPushButton(QStringLiteral("查询"), pnl7);
    btn2->setObjectName(QStringLiteral("btn2"));
    btn2->setGeometry(px(511), px(13), px(135), px(35));
    btn3 = new QPushButton(QStringLiteral("下载"), pnl7);
    btn3->setObjectName(QStringLiteral("btn3"));
    btn3->setGeometry(px(652), px(13), px(90), px(35));
    setTabOrder(edtci, btn2);
    setTabOrder(btn2, btn3);

    lbl9 = label(pnl7, "lbl9", QStringLiteral("备注：留空查询为全部，输入关键词敲回车可搜索"), 102, 59, note,
                 silver);
    lbl8 = label(pnl7, "lbl8", QStringLiteral("组图数："), 511, 59, note, silver);
    lblall = label(pnl7, "lblall", QStringLiteral("0"), 576, 59, counter, cream);
    lbl4 = label(pnl7, "lbl4", QStringLiteral("图片数："), 621, 59, note, silver);
    lbldan = label(pnl7, "lbldan", QStringLiteral("0"), 686, 59, counter, cream);
    // Both labels were sized for "0" and no layout resizes them, so they get room for longer
    // numbers: 621 - 576 - 2 = 43 design pixels, ending just short of lbl4. lbldan runs to the
    // window's edge.
    lblall->setMinimumWidth(px(621 - 576 - 2));
    lbldan->setMinimumWidth(width - px(686));

    lv1 = new QTableView(client);
    lv1->setObjectName(QStringLiteral("lv1"));
    lv1->setModel(m_list);
    // The bands above and below leave 515 - 88 - 35 - 20 = 372 design pixels. The same figures
    // place pb3 and pnl1, so a changed height has to change there too.
    lv1->setGeometry(0, px(88), width, px(515 - 88 - 35 - 20));
    lv1->setFont(designFont(QStringLiteral("Arial"), 17));
    QPalette lvp = lv1->palette();
    lvp.setColor(QPalette::Base, light3d);
    lvp.setColor(QPalette::AlternateBase, light3d);
    lvp.setColor(QPalette::Text, Qt::black);
    lv1->setPalette(lvp);
    lv1->setShowGrid(true);
    lv1->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv1->setSelectionMode(QAbstractItemView::SingleSelection);
    lv1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv1->setWordWrap(false);
    lv1->setSortingEnabled(false);
    lv1->verticalHeader()->hide();
    lv1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    lv1->verticalHeader()->setDefaultSectionSize(QFontMetrics(lv1->font()).height() + px(4));
    lv1->horizontalHeader()->setSectionsClickable(false);
    lv1->horizontalHeader()->setHighlightSections(false);
    lv1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The loop reads this array up to ColumnCount, so a new column needs an entry here. The four
    // widths add up to 710 of the 769 design pixels.
    const int widths[] = {60, 530, 50, 70};
    for (int c = 0; c < GalleryList::ColumnCount; ++c)
        lv1->setColumnWidth(c, px(widths[c]));

    pb3 = new QProgressBar(client);
    pb3->setObjectName(QStringLiteral("pb3"));
    pb3->setGeometry(0, px(515 - 35 - 20), width, px(20));
    pb3->setRange(0, 10);
    pb3->setValue(0);
    pb3->setTextVisible(false);

    pnl1 = new QWidget(client);
    pnl1->setObjectName(QStringLiteral("pnl1"));
    pnl1->setGeometry(0, px(515 - 35), width, px(35));
    lbl1 = label(pnl1, "lbl1", QStringLiteral("保存路径："), 19, 11, font(), Qt::black);
    lbllujing = label(pnl1, "lbllujing", QString(), 100, 11, font(), Qt::black);

    connect(btn2, &QPushButton::clicked, this, &Tfrmpelix::btn2Click);
    // Return goes through the button, not straight to btn2Click: click() does nothing on a
    // disabled button, so the key cannot start a search during a download.
    connect(edtci, &QLineEdit::returnPressed, btn2, &QPushButton::click);
    connect(btn3, &QPushButton::clicked, this, &Tfrmpelix::btn3Click);
    connect(m_list, &GalleryList::countersChanged, this,
            [this](const QString &galleries, const QString &pictures) {
                lblall->setText(galleries);
                lbldan->setText(pictures);
            });
    connect(m_list, &GalleryList::progressChanged, this, [this](int value, int maximum) {
        // A range of 0..0 would make the bar spin as "busy"; an empty bar is what is meant.
        pb3->setRange(0, qMax(1, maximum));
        // Set after the range, because QProgressBar ignores a value outside the range it has at
        // that moment.
        pb3->setValue(value);
    });
    connect(m_search, &GallerySearch::failed, this,
            [this](const QString &message) { ShowNoticeLater(this, noticeCaption, message); });
    connect(this, &Tfrmpelix::catalogueLoaded, this, [](bool ok, const QString &message) {
        if (!ok)
            PelixApplication::showError(message);
    });

    adjustSize();
    setFixedSize(sizeHint());
    if (screen())
        move(screen()->availableGeometry().center() - rect().center());
}

void Tfrmpelix::FormCreate() {
    lbllujing->setText(QDir::currentPath());
    lbllujing->adjustSize();
    // Reading a large catalogue takes a moment: it happens off the user-interface thread, so the
    // window is there at once, and a search started meanwhile simply waits for it.
    auto *queue = new UiThreadQueue(this);
    m_loader = std::thread([this, queue] {
        bool ok = true;
        QString message;
        try {
            m_database.index();
        } catch (const JetError &e) {
            // An exception leaving the thread's function would end the program, so the failure
            // becomes a flag and a message.
            ok = false;
            message = e.message();
        }
        // Goes through the queue so that the signal, and the error box it may open, stay off this
        // loader thread. The values are copied, as the thread's locals may be gone by then.
        queue->post([this, ok, message] { emit catalogueLoaded(ok, message); });
    });
}

void Tfrmpelix::btn2Click() {
    const QString keyword = edtci->text();
    if (keyword.isEmpty())
        ShowNotice(this, noticeCaption, QStringLiteral("正在加载所有数据，稍等几秒！"));
    m_search->query(keyword);
}

// One button starts and stops, told apart by m_download. Asking for a stop does not clear the
// pointer; downloadFinished does that and gives the button its caption back.
void Tfrmpelix::btn3Click() {
    if (m_download)
        m_download->stop();
    else
        DownloadCommand();
}

void Tfrmpelix::DownloadCommand() {
    // The run works from the rows as they stand; no search may change them until it ends.
    std::vector<DownloadRow> rows;
    rows.reserve(m_list->rows().size());
    // Each title travels with its row number, so that setRowStatus can name the row to update. The
    // numbers hold only while the list is unchanged, hence the disabled btn2 below.
    for (int r = 0; r < m_list->rowCount(); ++r)
        rows.push_back({r, m_list->RowTitle(r)});
    m_search->stop();

    // A lookup in m_pictureLookup takes the database's place when one is set. Settings are loaded
    // anew for each run, so edits count from the next download on.
    m_download =
        m_pictureLookup
            ? new down(m_pictureLookup, QDir::currentPath(), std::move(rows), loadDownloadSettings(), this)
            : new down(m_database, QDir::currentPath(), std::move(rows), loadDownloadSettings(), this);
    connect(m_download, &down::resetProgress, m_list, &GalleryList::ResetProgress);
    connect(m_download, &down::stepProgress, m_list, &GalleryList::StepProgress);
    connect(m_download, &down::setRowStatus, m_list, &GalleryList::SetRowStatus);
    connect(m_download, &down::finished, this, &Tfrmpelix::downloadFinished);
    btn3->setText(QStringLiteral("停止"));
    btn2->setEnabled(false);
    // Started after the connections are made, so that no early signal is missed.
    m_download->start();
}

void Tfrmpelix::downloadFinished(const DownloadSummary &summary) {
    // The run is still inside its own finished signal here, so it must not be deleted before
    // control returns to it. Clearing the pointer at once lets btn3 start a new run.
    m_download->deleteLater();
    m_download = nullptr;
    btn3->setText(QStringLiteral("下载"));
    btn2->setEnabled(true);
    if (!summary.error.isEmpty()) {
        ShowNoticeLater(this, noticeCaption, summary.error);
    } else if (summary.stopped) {
        ShowNoticeLater(this, noticeCaption, QStringLiteral("下载已停止"));
    } else {
        // Copied because the callback may run after summary, a reference, is gone.
        const QString folder = summary.runFolder;
        ShowNoticeLater(this, noticeCaption, QStringLiteral("下载完毕！"),
                        [this, folder] { openFolderOrSay(this, folder); });
    }
    emit downloadEnded(summary);
}

// The run is disconnected from this window before it is deleted: a finished signal on the way out
// would enter downloadFinished, which schedules a second deletion of the same object. Clearing the
// pointer keeps the destructor from deleting it again.
void Tfrmpelix::closeEvent(QCloseEvent *event) {
    if (m_download) {
        // Stopping aborts the transfers and removes their partial files; it takes well under
        // the two seconds a user waits for a window to go.
        m_download->disconnect(this);
        delete m_download;
        m_download = nullptr;
    }
    QMainWindow::closeEvent(event);
}

void Tfrmpelix::N1Click() {
    const QUrl home(QString::fromUtf8(BuildConfig::homePage));
    if (!DesktopOpener::open(home))
        ShowNotice(this, noticeCaption,
                   QStringLiteral("无法打开网页浏览器，请手动访问：%1").arg(home.toString()));
}

void Tfrmpelix::N4Click() {
    if (m_download) {
        ShowNotice(this, noticeCaption,
                   QStringLiteral("正在下载，清理缓存会删除正在写入的图片。请先停止下载再清理。"));
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("警告"), QStringLiteral("确定要清理缓存?"),
                    QMessageBox::Ok | QMessageBox::Cancel,
                    QApplication::activeWindow() ? QApplication::activeWindow() : this);
    box.setObjectName(QStringLiteral("confirmClear"));
    if (box.exec() != QMessageBox::Ok)
        return;
    const QStringList failures = FolderTree::clearContents(cacheRoot());
    QString error;
    // Runs even when some deletions failed, so that the root folder is there for later use. Its
    // error joins the failures, one to a line in a single notice.
    FolderTree::ensure(cacheRoot(), &error);
    if (!failures.isEmpty() || !error.isEmpty()) {
        QStringList lines = failures;
        if (!error.isEmpty())
            lines << error;
        ShowNotice(this, noticeCaption,
                   QStringLiteral("以下内容未能删除：\n") + lines.join(QLatin1Char('\n')));
    }
}

void Tfrmpelix::N5Click() {
    QString error;
    // The folder may not exist yet, so it is made sure of before opening; if that fails, the
    // reason is shown and nothing is opened.
    if (!FolderTree::ensure(cacheRoot(), &error)) {
        ShowNotice(this, noticeCaption, error);
        return;
    }
    openFolderOrSay(this, cacheRoot());
}
