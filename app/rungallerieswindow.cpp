/*
 * Lists the galleries of one run and opens the preview or the folder of the current one. The
 * constructor builds the controls before it starts the reading, because the result is written into
 * them. A worker reads the record and reports to onRead, which fills the list and emits loaded.
 * Each row then carries what the buttons need: the title as its text and the folder as item data.
 */
#include "app/rungallerieswindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/notice.h"
#include "app/previewwindows.h"
#include "app/secondarywindow.h"
#include "platform/worker.h"
#include "record/runhistory.h"

namespace {
// The order is shared with the header labels and with the strings each row is built from in
// onRead; change all three together.
enum Column { Number, Title, Pictures, Saved, Failed, Suspect };
constexpr int kFolderRole = Qt::UserRole;
} // namespace

RunGalleriesWindow::RunGalleriesWindow(WorkerPool &pool, PreviewWindows &previews, const QString &recordFile,
                                       const RunRecord::RunOverview &run, QWidget *parent)
    : QWidget(parent, Qt::Window), m_previews(previews), m_runFolder(run.folder) {
    setObjectName(QStringLiteral("runGalleriesWindow"));
    setWindowTitle(QStringLiteral("组图 — %1").arg(QFileInfo(run.folder).fileName()));
    // Leaves this window out of those Qt counts when it decides whether the last one has closed
    // and the application should quit.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(720, 480);

    buildControls(run);
    read(pool, recordFile, run.id);
}

void RunGalleriesWindow::buildControls(const RunRecord::RunOverview &run) {
    m_info = new QLabel(
        QStringLiteral("%1　%2　%3")
            .arg(localTimeText(run.started), runStateText(run.state), QDir::toNativeSeparators(run.folder)),
        this);
    m_info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("galleryList"));
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setHeaderLabels({QStringLiteral("序号"), QStringLiteral("组图名称"), QStringLiteral("图片"),
                             QStringLiteral("已保存"), QStringLiteral("失败"), QStringLiteral("疑似占位")});
    // Off, so that the spare width goes to the title column, set to stretch below, and not to the
    // last count.
    m_list->header()->setStretchLastSection(false);
    for (int c : {Number, Pictures, Saved, Failed, Suspect})
        m_list->header()->resizeSection(c, 64);
    m_list->header()->setSectionResizeMode(Title, QHeaderView::Stretch);
    auto *preview = new QPushButton(QStringLiteral("预览"), this);
    preview->setObjectName(QStringLiteral("previewButton"));
    preview->setToolTip(QStringLiteral("看这次下载的这个组图 (Enter)"));
    auto *folder = new QPushButton(QStringLiteral("打开目录"), this);
    folder->setObjectName(QStringLiteral("openFolderButton"));
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_info, 1);
    buttons->addWidget(preview);
    buttons->addWidget(folder);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(m_list, 1);

    connect(preview, &QPushButton::clicked, this, &RunGalleriesWindow::openPreview);
    connect(m_list, &QTreeWidget::itemActivated, this, &RunGalleriesWindow::openPreview);
    connect(folder, &QPushButton::clicked, this, &RunGalleriesWindow::openFolder);
    SecondaryWindow::closeOnKeys(this, true);
}

void RunGalleriesWindow::read(WorkerPool &pool, const QString &recordFile, qint64 run) {
    // Held as a member because the work captures `this`: the worker goes when the window does.
    m_reading = std::make_unique<Worker>(pool);
    // The path and the id are captured by value, since the work can run after read() has returned.
    m_reading->start([this, recordFile, run](Worker::Context &context) {
        auto galleries = withRecord(recordFile, RunRecord::ReadOnly,
                                    [run](RunRecord &record) { return record.galleriesOf(run); });
        // The result goes back as a callback because onRead touches widgets, which Qt allows only
        // in the GUI thread. A failed read arrives there as an empty list with a message.
        context.report([this, galleries = std::move(galleries)] {
            onRead(galleries.value_or({}), galleries.errorMessage());
        });
    });
}

void RunGalleriesWindow::onRead(const std::vector<RunRecord::GalleryOverview> &galleries,
                                const QString &error) {
    m_reading.reset();
    QList<QTreeWidgetItem *> items;
    for (const RunRecord::GalleryOverview &g : galleries) {
        auto *item = new QTreeWidgetItem(QStringList{QString::number(g.number), g.title,
                                                     QString::number(g.pictures), QString::number(g.saved),
                                                     QString::number(g.failed), QString::number(g.suspect)});
        item->setData(Title, kFolderRole, g.folder);
        for (int c : {Number, Pictures, Saved, Failed, Suspect})
            item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
        items << item;
    }
    m_list->addTopLevelItems(items);
    // A current row lets Enter and the preview button work at once. An empty run has none:
    // openPreview then does nothing and openFolder falls back to the run's folder.
    if (!items.isEmpty())
        m_list->setCurrentItem(items.first());
    if (!error.isEmpty())
        m_info->setText(QStringLiteral("无法读取下载记录：%1").arg(error));
    // Emitted after a failed read too, so it tells that the reading is over, not that there are
    // rows.
    emit loaded();
}

void RunGalleriesWindow::openFolder() {
    const QTreeWidgetItem *item = m_list->currentItem();
    const QString path = item ? item->data(Title, kFolderRole).toString() : m_runFolder;
    // Checked at the click, as the folder may have been moved or deleted since the run.
    if (QFileInfo(path).isDir())
        openFolderOrSay(this, path);
    else
        showNoticeLater(this, noticeCaption,
                        QStringLiteral("文件夹已不存在：%1").arg(QDir::toNativeSeparators(path)));
}

void RunGalleriesWindow::closeEvent(QCloseEvent *event) {
    QWidget::closeEvent(event);
    // Told only once the base class has let the close event stand; a refused close leaves the
    // window in use.
    if (event->isAccepted())
        emit closed();
}

// Defined here because unique_ptr needs the complete Worker type to delete it, and the header only
// declares it.
RunGalleriesWindow::~RunGalleriesWindow() = default;

void RunGalleriesWindow::openPreview() {
    // The cell's text is the key the preview is looked up by, so it has to stay the exact title.
    // The run's folder makes it the preview of this run, not of the newest.
    if (const QTreeWidgetItem *item = m_list->currentItem())
        m_previews.open(item->text(Title), m_runFolder, this);
}
