/*
 * Shows one gallery's download record on a stack of three pages: a thumbnail grid, a single
 * picture and a message. A worker reads the record in the pool and reports to onRead, which fills
 * the model and picks the page; later changes in the model refresh the shown picture and the
 * header line. m_shownRow ties the pages together, holding the row on the picture page and -1 on
 * the other two. Scrolling, resizing and model resets start one timer, which works out the rows in
 * view and tells the model.
 */
#include "app/previewwindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/gallerypictures.h"
#include "app/notice.h"
#include "app/pictureview.h"
#include "app/secondarywindow.h"
#include "app/thumbnaildelegate.h"
#include "app/thumbnailmodel.h"
#include "platform/worker.h"

// The model is made before the pages because buildGrid hands it to the view, and the signals and
// tab order need the widgets that buildPages makes. reload comes last, as its answer uses all of
// them.
PreviewWindow::PreviewWindow(WorkerPool &pool, const QString &title, const QString &recordFile,
                             QWidget *parent, const QString &runFolder, Thumbnailer *thumbnailer)
    : QWidget(parent, Qt::Window), m_pool(pool), m_title(title), m_recordFile(recordFile),
      m_pinnedRun(runFolder) {
    setObjectName(QStringLiteral("previewWindow"));
    setWindowTitle(title);
    // The main window going ends the program, whatever previews are open.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(980, 700);

    const qreal ratio = devicePixelRatioF();
    // The box is in logical pixels and the model is given device pixels: at a ratio of 1.5, 160 ×
    // 120 becomes 240 × 180.
    m_model = new ThumbnailModel(m_pool, (QSizeF(thumbnailBox) * ratio).toSize(), ratio, this, thumbnailer);

    buildPages();
    connectSignals();
    installKeys();
    showMessage(QStringLiteral("正在读取下载记录……"));
    reload();
}

QLayout *PreviewWindow::buildHeader() {
    m_info = new QLabel(this);
    m_info->setObjectName(QStringLiteral("previewInfo"));
    m_info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_backButton = new QPushButton(QStringLiteral("返回"), this);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_backButton->setToolTip(QStringLiteral("回到缩略图 (Esc)"));
    m_folderButton = new QPushButton(QStringLiteral("打开目录"), this);
    m_folderButton->setObjectName(QStringLiteral("openFolderButton"));
    m_folderButton->setToolTip(QStringLiteral("在文件浏览器中打开这个组图的文件夹 (Ctrl+O)"));
    // Stays off until onRead finds a picture with a file path, from which galleryFolder gets its
    // answer.
    m_folderButton->setEnabled(false);
    for (QPushButton *button : {m_backButton, m_folderButton}) {
        // Tab reaches them and Enter presses them; a click leaves the focus where it was.
        button->setFocusPolicy(Qt::TabFocus);
        // Outside a dialog a button is not auto-default by itself, and Enter would then not press
        // it.
        button->setAutoDefault(true);
        button->setAccessibleDescription(button->toolTip());
    }
    auto *header = new QHBoxLayout;
    header->setContentsMargins(10, 6, 10, 6);
    // Set, not inherited from the page layout below, which has none.
    header->setSpacing(8);
    header->addWidget(m_info, 1);
    header->addWidget(m_backButton);
    header->addWidget(m_folderButton);
    return header;
}

void PreviewWindow::buildGrid() {
    m_grid = new QListView(this);
    m_grid->setObjectName(QStringLiteral("thumbnailGrid"));
    auto *delegate = new ThumbnailDelegate(thumbnailBox, m_grid);
    m_grid->setItemDelegate(delegate);
    m_grid->setModel(m_model);
    // A wrapping list of cells of one size lays out a gallery of any length in a moment.
    m_grid->setViewMode(QListView::ListMode);
    m_grid->setFlow(QListView::LeftToRight);
    m_grid->setWrapping(true);
    m_grid->setResizeMode(QListView::Adjust);
    m_grid->setMovement(QListView::Static);
    // The view takes one item's size for all of them, which holds only while the delegate gives
    // every cell the same size.
    m_grid->setUniformItemSizes(true);
    m_grid->setGridSize(delegate->cellSize(m_grid->font()));
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_grid->verticalScrollBar()->setSingleStep(24);
    // Key presses arrive at the view, its resize and show events are watched on the viewport, so
    // the filter sits on both.
    m_grid->installEventFilter(this);
    m_grid->viewport()->installEventFilter(this);
    m_grid->setAccessibleName(QStringLiteral("缩略图"));
    m_grid->setAccessibleDescription(QStringLiteral("回车或双击查看大图，Esc 或 Ctrl+W 关闭窗口"));
}

void PreviewWindow::buildPages() {
    buildGrid();
    m_picture = new PictureView(m_pool, this);
    // PictureView handles no keys or clicks itself; eventFilter turns them into paging and going
    // back.
    m_picture->installEventFilter(this);
    m_picture->setAccessibleName(QStringLiteral("图片"));
    m_picture->setAccessibleDescription(QStringLiteral("← → 翻页，Esc 返回缩略图"));

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("previewMessage"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    m_message->setMargin(30);

    m_pages = new QStackedWidget(this);
    // The stack opens on the first page added, the grid, until the constructor's showMessage
    // switches it.
    m_pages->addWidget(m_grid);
    m_pages->addWidget(m_picture);
    m_pages->addWidget(m_message);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(buildHeader());
    layout->addWidget(m_pages, 1);
}

void PreviewWindow::connectSignals() {
    // A zero interval fires once the events already waiting are handled, and starting a running
    // timer only restarts it, so a burst of scroll steps ends in one updateVisibleRows.
    m_visibleRows.setSingleShot(true);
    m_visibleRows.setInterval(0);
    connect(&m_visibleRows, &QTimer::timeout, this, &PreviewWindow::updateVisibleRows);
    connect(m_grid->verticalScrollBar(), &QScrollBar::valueChanged, &m_visibleRows,
            qOverload<>(&QTimer::start));
    connect(m_model, &QAbstractItemModel::modelReset, &m_visibleRows, qOverload<>(&QTimer::start));
    connect(m_model, &QAbstractItemModel::dataChanged, this, &PreviewWindow::onPicturesChanged);
    connect(m_grid, &QAbstractItemView::doubleClicked, this, &PreviewWindow::onDoubleClicked);
    // The picture's size in pixels is known only once it is decoded, so the header line is written
    // again then.
    connect(m_picture, &PictureView::pictureReady, this, &PreviewWindow::updateInfo);
    connect(m_backButton, &QPushButton::clicked, this, &PreviewWindow::showGrid);
    connect(m_folderButton, &QPushButton::clicked, this, &PreviewWindow::openFolder);
}

void PreviewWindow::installKeys() {
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this), &QShortcut::activated, this,
            &PreviewWindow::openFolder);
    // A shortcut of the whole window, so Esc works whichever of its widgets has the focus.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &PreviewWindow::stepBack);
    SecondaryWindow::closeOnKeys(this, false);
    // Each call puts its second widget after its first, so the three calls form one chain only in
    // this order.
    setTabOrder(m_grid, m_picture);
    setTabOrder(m_picture, m_backButton);
    setTabOrder(m_backButton, m_folderButton);
}

// Both ends of the range are included: a change of rows 3 to 5 refreshes a shown row 4. With no
// picture shown, m_shownRow is -1 and matches no row, and only the header is brought up to date.
void PreviewWindow::onPicturesChanged(const QModelIndex &from, const QModelIndex &to) {
    if (m_shownRow >= from.row() && m_shownRow <= to.row())
        refreshShownPicture();
    updateInfo();
}

void PreviewWindow::onDoubleClicked(const QModelIndex &index) {
    showPicture(index.row());
}

// Esc steps back: from the picture to the grid, from the grid out of the window.
void PreviewWindow::stepBack() {
    if (isShowingPicture())
        showGrid();
    else
        close();
}

// A reading still going finishes in the pool; its answer is dropped.
PreviewWindow::~PreviewWindow() = default;

// The owner is told only if the event is still accepted after the base class has handled it.
void PreviewWindow::closeEvent(QCloseEvent *event) {
    QWidget::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

bool PreviewWindow::isLoading() const {
    return m_reading;
}

void PreviewWindow::reload() {
    // Set before the job starts, so isLoading holds from this call until onRead.
    m_reading = true;
    // Replacing m_loading destroys the Worker of an earlier reading, so a second reload lets go of
    // the first.
    m_loading = std::make_unique<Worker>(m_pool);
    // The job works on its own copies of the strings, not on the members. `this` is touched only
    // in the reported closure, which changes widgets and so has to run on the window's thread.
    m_loading->start(
        [this, file = m_recordFile, title = m_title, run = m_pinnedRun](Worker::Context &context) {
            GalleryPictures found = readGalleryPictures(file, title, run);
            // The closure is mutable so that the list of pictures can be moved on to onRead rather
            // than copied.
            context.report([this, found = std::move(found)]() mutable { onRead(std::move(found)); });
        });
}

// The model is filled before anything else is decided, since the folder, the choice of page and
// the row check all read it. The error is tested before `recorded`, so a failed reading is not
// told as a gallery never downloaded.
void PreviewWindow::onRead(GalleryPictures found) {
    m_reading = false;
    m_runFolder = found.runFolder;
    // Taken before the model is filled: going from no rows to some leads to the grid, while a
    // reload that finds pictures again leaves an open picture on screen.
    const bool wasEmpty = m_model->rowCount() == 0;
    m_model->setPictures(std::move(found.pictures));
    m_folderButton->setEnabled(!galleryFolder().isEmpty());
    if (!found.error.isEmpty())
        showMessage(QStringLiteral("无法读取下载记录：%1").arg(found.error));
    else if (!found.recorded)
        showMessage(QStringLiteral("「%1」还没有下载过。\n下载之后，这里会显示它的图片。").arg(m_title));
    else if (m_model->rowCount() == 0)
        showMessage(QStringLiteral("这个组图没有图片。"));
    else if (m_pages->currentWidget() == m_message || wasEmpty)
        showGrid();
    // The new list may be shorter: with row 9 shown and 5 pictures read, that row is gone and the
    // grid takes over.
    if (isShowingPicture() && m_shownRow >= m_model->rowCount())
        showGrid();
    // The row may still exist but hold another file or state than before the reading.
    refreshShownPicture();
    updateInfo();
    emit loaded();
}

void PreviewWindow::showMessage(const QString &text) {
    m_message->setText(text);
    m_pages->setCurrentWidget(m_message);
    m_shownRow = -1;
    // Empties the view's decoding queue and moves its request number on, so a late answer for the
    // old picture is ignored.
    m_picture->clear();
    updateInfo();
}

bool PreviewWindow::isShowingPicture() const {
    return m_pages->currentWidget() == m_picture;
}

// Rows out of range are ignored, which is what stops paging at both ends: of 12 pictures, ← on row
// 0 asks for -1 and → on row 11 asks for 12, and neither changes anything.
void PreviewWindow::showPicture(int row) {
    if (row < 0 || row >= m_model->rowCount())
        return;
    m_shownRow = row;
    // The grid's current row follows the paging, so Enter back in the grid opens the picture last
    // seen.
    m_grid->setCurrentIndex(m_model->index(row));
    // The page is switched before the refresh, because refreshShownPicture does nothing while
    // another page is up.
    m_pages->setCurrentWidget(m_picture);
    m_picture->setFocus();
    refreshShownPicture();
    updateInfo();
}

void PreviewWindow::refreshShownPicture() {
    if (!isShowingPicture() || m_shownRow < 0)
        return;
    const QModelIndex index = m_model->index(m_shownRow);
    const RunRecord::PictureState &p = m_model->picture(m_shownRow);
    // Positions count from 0 and the user is told from 1: position 4 is picture 5. The number
    // comes from the record's position, not from the row.
    const int number = p.position + 1;
    switch (p.state) {
    case RunRecord::PictureState::Saved:
        // Told again when the thumbnail arrives: the picture itself is decoded once.
        if (m_picture->file() != p.file)
            m_picture->showPicture(p.file, m_model->thumbnail(m_shownRow));
        else
            m_picture->setStandIn(m_model->thumbnail(m_shownRow));
        break;
    case RunRecord::PictureState::Failed:
        // With no file the view decodes nothing and paints only the text. The three values go in
        // with one arg call, so a %2 or %3 inside the address or the problem is not taken for a
        // place to fill.
        m_picture->showPicture(
            QString(), QPixmap(),
            QStringLiteral("第 %1 张下载失败：%2\n%3")
                .arg(QString::number(number), index.data(ThumbnailModel::ProblemRole).toString(), p.url));
        break;
    case RunRecord::PictureState::Pending:
        m_picture->showPicture(QString(), QPixmap(), QStringLiteral("第 %1 张尚未下载").arg(number));
        break;
    }
}

// An empty model has no grid to show, so the message page stays up.
void PreviewWindow::showGrid() {
    if (m_model->rowCount() == 0)
        return;
    m_pages->setCurrentWidget(m_grid);
    m_picture->clear();
    // m_shownRow is still needed here to bring the picture just left into view, and is reset only
    // afterwards.
    if (m_shownRow >= 0)
        m_grid->scrollTo(m_model->index(m_shownRow));
    m_shownRow = -1;
    m_grid->setFocus();
    // While the grid was hidden the model may have been told that no rows are visible, so the
    // range is worked out again.
    m_visibleRows.start();
    updateInfo();
}

// The first row with a file path decides, on the assumption that a gallery's pictures share one
// folder. Rows without a path are passed over.
QString PreviewWindow::galleryFolder() const {
    for (int row = 0; row < m_model->rowCount(); ++row)
        if (!m_model->picture(row).file.isEmpty())
            return QFileInfo(m_model->picture(row).file).absolutePath();
    return QString();
}

void PreviewWindow::openFolder() {
    const QString folder = galleryFolder();
    // Ctrl+O gets here even while the button is off.
    if (folder.isEmpty())
        return;
    // A folder removed since the download gets its own notice, apart from one the file browser
    // could not open.
    if (!QFileInfo(folder).isDir()) {
        showNoticeLater(this, noticeCaption, QStringLiteral("这个组图的文件夹已不存在：%1").arg(folder));
        return;
    }
    openFolderOrSay(this, folder);
}

// Builds the header anew from the page, the row and the model, so callers change those first and
// call this last.
void PreviewWindow::updateInfo() {
    m_backButton->setVisible(isShowingPicture());
    const int total = m_model->rowCount();
    if (isShowingPicture() && m_shownRow >= 0) {
        const RunRecord::PictureState &p = m_model->picture(m_shownRow);
        QString text =
            QStringLiteral("第 %1 张，共 %2 张").arg(QString::number(p.position + 1), QString::number(total));
        if (!p.file.isEmpty())
            text += QStringLiteral("　%1").arg(QFileInfo(p.file).fileName());
        // Until decoding ends the size is invalid and left out; pictureReady then brings this
        // method back to add it. Comparing the files keeps one picture's size from standing beside
        // another's name.
        const QSize original = m_picture->originalSize();
        if (original.isValid() && m_picture->file() == p.file)
            text += QStringLiteral("　%1 × %2")
                        .arg(QString::number(original.width()), QString::number(original.height()));
        text += QStringLiteral("　（← → 翻页，Esc 返回）");
        m_info->setText(text);
    } else if (total > 0) {
        // What is neither saved nor failed counts as not yet downloaded: of 20 with 15 saved and 2
        // failed, 3 are left. Counts of zero, other than the saved one, are not mentioned.
        const int saved = m_model->count(RunRecord::PictureState::Saved);
        const int failed = m_model->count(RunRecord::PictureState::Failed);
        QString text =
            QStringLiteral("共 %1 张，已保存 %2 张").arg(QString::number(total), QString::number(saved));
        if (const int suspect = m_model->suspectCount(); suspect > 0)
            text += QStringLiteral("（其中疑似占位图 %1 张）").arg(suspect);
        if (failed > 0)
            text += QStringLiteral("，失败 %1 张").arg(failed);
        if (total - saved - failed > 0)
            text += QStringLiteral("，尚未下载 %1 张").arg(total - saved - failed);
        if (!m_runFolder.isEmpty())
            text += QStringLiteral("　%1").arg(QDir::toNativeSeparators(m_runFolder));
        m_info->setText(text);
    } else {
        m_info->setText(m_title);
    }
}

void PreviewWindow::updateVisibleRows() {
    const int n = m_model->rowCount();
    if (n == 0 || !m_grid->isVisible()) {
        // Both ends of the range are included, so 0 to -1 means no row at all.
        m_model->setVisibleRows(0, -1);
        return;
    }
    // Rows are laid out in reading order, so the first row whose cell ends below the top and the
    // last whose cell starts above the bottom are found by halving.
    const int height = m_grid->viewport()->height();
    int low = 0, high = n;
    while (low < high) {
        const int mid = (low + high) / 2;
        // visualRect is in viewport coordinates, so a cell scrolled off the top has a negative
        // bottom.
        if (m_grid->visualRect(m_model->index(mid)).bottom() < 0)
            low = mid + 1;
        else
            high = mid;
    }
    const int first = low;
    // Nothing before `first` can be the last visible row, so the second search starts there. It
    // stops one past the last row in view: with rows 8 to 19 visible it ends at 20, hence the `low
    // - 1` below.
    low = first, high = n;
    while (low < high) {
        const int mid = (low + high) / 2;
        if (m_grid->visualRect(m_model->index(mid)).top() < height)
            low = mid + 1;
        else
            high = mid;
    }
    m_model->setVisibleRows(first, low - 1);
}

// Returning true keeps the event from the watched widget; whatever is not handled here goes on to
// it through the base class.
bool PreviewWindow::eventFilter(QObject *watched, QEvent *event) {
    // A new size changes how many cells fit in a line and how many lines are in view; the timer
    // puts the search off until these events are through.
    if (watched == m_grid->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        m_visibleRows.start();
    } else if (watched == m_grid && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // Return is the main key and Enter the one on the keypad. Without a current row the key is
        // left to the view.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_grid->currentIndex().isValid()) {
            showPicture(m_grid->currentIndex().row());
            return true;
        }
    } else if (watched == m_picture && event->type() == QEvent::MouseButtonDblClick) {
        showGrid();
        return true;
    } else if (watched == m_picture && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Backspace:
            showGrid();
            return true;
        case Qt::Key_Left:
        case Qt::Key_PageUp:
            // No check for the ends is needed here, as showPicture ignores a row that does not
            // exist.
            showPicture(m_shownRow - 1);
            return true;
        case Qt::Key_Right:
        case Qt::Key_PageDown:
        case Qt::Key_Space:
            showPicture(m_shownRow + 1);
            return true;
        case Qt::Key_Home:
            showPicture(0);
            return true;
        case Qt::Key_End:
            showPicture(m_model->rowCount() - 1);
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}
