/*
 * Lists the recorded runs and carries out actions on the selected ones. Reading the record uses
 * m_reading and all other background work uses m_job; a job works on copies in the pool and
 * reports back to a method of the window, as verify() does to onVerified(). Those methods call
 * jobDone(), which frees m_job and reads the list again if m_reloadAfterJob was set.
 * updateActions() decides from the selection and the two workers what may be started. Retrying is
 * not done here but asked for by signal.
 */
#include "app/historywindow.h"

#include <algorithm>

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/menukey.h"
#include "app/notice.h"
#include "app/rungallerieswindow.h"
#include "app/runlistmodel.h"
#include "app/secondarywindow.h"
#include "app/sizetext.h"
#include "platform/runlock.h"

namespace {

bool hasUnsaved(const RunRecord::RunOverview &run) {
    // Suspect pictures count although they were saved: a run with 10 of 10 saved and 1 suspect can
    // still be retried.
    return run.saved < run.pictures || run.suspect > 0;
}

} // namespace

HistoryWindow::HistoryWindow(WorkerPool &pool, PreviewWindows &previews, const QString &recordFile,
                             QWidget *parent)
    : QWidget(parent, Qt::Window), m_pool(pool), m_previews(previews), m_recordFile(recordFile) {
    setObjectName(QStringLiteral("historyWindow"));
    setWindowTitle(QStringLiteral("下载记录"));
    // The main window going ends the program, whatever else is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(1000, 560);

    // The order matters: the actions connect to the view and its selection model, the layout takes
    // the view and the actions, and reload() writes to the status label the layout made.
    buildView();
    buildActions();
    buildLayout();
    updateActions();
    reload();
}

void HistoryWindow::buildView() {
    m_model = new RunListModel(this);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("runView"));
    m_view->setModel(m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab then leaves the table for the next widget instead of walking through its cells.
    m_view->setTabKeyNavigation(false);
    m_view->setWordWrap(false);
    // Makes the view emit customContextMenuRequested, which showMenu() answers.
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    m_view->verticalHeader()->hide();
    // Rows of one height: a record of any length is laid out at once.
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 8);
    m_view->horizontalHeader()->setHighlightSections(false);
    m_view->horizontalHeader()->setSectionsClickable(false);
    m_view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_view->horizontalHeader()->setSectionResizeMode(RunListModel::Folder, QHeaderView::Stretch);
    // By column, where 0 leaves the width alone. The loop reads one entry for each column, so a
    // column added to the model needs one here too.
    const int widths[] = {150, 0, 50, 60, 50, 50, 70, 110};
    for (int c = 0; c < RunListModel::ColumnCount; ++c)
        if (widths[c] > 0)
            m_view->setColumnWidth(c, widths[c]);
    // Lets eventFilter() see the view's key events before the view does.
    m_view->installEventFilter(this);
    SecondaryWindow::closeOnKeys(this, true);
}

QAction *HistoryWindow::addNamedAction(const char *name, const QString &text, const QList<QKeySequence> &keys,
                                       void (HistoryWindow::*slot)()) {
    auto *a = new QAction(text, this);
    a->setObjectName(QString::fromLatin1(name));
    a->setShortcuts(keys);
    // The keys work wherever the focus is in this window. A disabled action ignores its shortcut,
    // so updateActions() governs the keys as well as the buttons and the menu.
    a->setShortcutContext(Qt::WindowShortcut);
    if (!keys.isEmpty())
        a->setToolTip(QStringLiteral("%1 (%2)").arg(text, keys.first().toString(QKeySequence::NativeText)));
    // A shortcut is live only while some widget holds its action.
    addAction(a);
    connect(a, &QAction::triggered, this, slot);
    return a;
}

void HistoryWindow::buildActions() {
    m_openAction = addNamedAction("openFolderAction", QStringLiteral("打开目录"),
                                  {QKeySequence(Qt::CTRL | Qt::Key_O)}, &HistoryWindow::openFolders);
    m_retryAction = addNamedAction("retryAction", QStringLiteral("重试失败的图片"),
                                   {QKeySequence(Qt::CTRL | Qt::Key_R)}, &HistoryWindow::retry);
    // Return is the main key and Enter the one on the number pad; Qt tells them apart.
    m_galleriesAction = addNamedAction("galleriesAction", QStringLiteral("查看组图"),
                                       {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)},
                                       &HistoryWindow::showGalleries);
    m_verifyAction = addNamedAction("verifyAction", QStringLiteral("校验"),
                                    {QKeySequence(Qt::CTRL | Qt::Key_K)}, &HistoryWindow::verify);
    m_forgetAction = addNamedAction("forgetAction", QStringLiteral("删除记录"),
                                    {QKeySequence(Qt::Key_Delete)}, &HistoryWindow::forget);
    m_forgetFilesAction =
        addNamedAction("forgetFilesAction", QStringLiteral("删除记录和图片"),
                       {QKeySequence(Qt::SHIFT | Qt::Key_Delete)}, &HistoryWindow::forgetWithFiles);
    m_reloadAction = addNamedAction("reloadAction", QStringLiteral("刷新"),
                                    {QKeySequence(QKeySequence::Refresh)}, &HistoryWindow::reload);
    connect(m_view, &QAbstractItemView::doubleClicked, this, &HistoryWindow::showGalleries);
    connect(m_view, &QWidget::customContextMenuRequested, this, &HistoryWindow::showMenu);
    // setModel() in buildView() made this selection model. Setting another model later would bring
    // a new one, and this connection would stay with the old.
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &HistoryWindow::updateActions);
}

void HistoryWindow::buildLayout() {
    auto *buttons = new QHBoxLayout;
    for (QAction *a : {m_openAction, m_retryAction, m_galleriesAction, m_verifyAction, m_forgetAction,
                       m_forgetFilesAction, m_reloadAction}) {
        auto *button = new QToolButton(this);
        // The button takes its text, tooltip and enabled state from the action and follows its
        // changes.
        button->setDefaultAction(a);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // A click leaves the focus in the table, so the arrow keys go on working there.
        button->setFocusPolicy(Qt::NoFocus);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("historyStatus"));
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_status);
}

// A closed window of a run's galleries goes.
void HistoryWindow::letGalleriesGo(qint64 run) {
    // take() also drops the entry, so the next showGalleries() for this run makes a new window.
    // The deletion is put off because this runs inside the window's own closed() signal.
    if (RunGalleriesWindow *window = m_galleryWindows.take(run))
        window->deleteLater();
}

// Work still going finishes in the pool; its answer is dropped. The runs' gallery windows go too.
HistoryWindow::~HistoryWindow() {
    // They were made without a parent, so Qt does not delete them along with this window. A
    // pointer whose window has already gone is null, and deleting that does nothing.
    for (const QPointer<RunGalleriesWindow> &window : std::as_const(m_galleryWindows))
        delete window.data();
}

QString HistoryWindow::recordFile() const {
    return m_recordFile.isEmpty() ? RunRecord::defaultFile() : m_recordFile;
}

bool HistoryWindow::isBusy() const {
    return m_reading || m_job;
}

void HistoryWindow::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The table has the focus each time the window is shown, so its keys work without a click.
    m_view->setFocus();
}

void HistoryWindow::reload() {
    // An action's end reads the record again anyway.
    if (m_job) {
        // Remembered rather than started; jobDone() calls back here once the job is over.
        m_reloadAfterJob = true;
        return;
    }
    m_status->setText(QStringLiteral("正在读取下载记录……"));
    m_reading = std::make_unique<Worker>(m_pool);
    // The path is copied into the job, which runs on another thread; the window itself is touched
    // only in the report.
    m_reading->start([this, file = recordFile()](Worker::Context &context) {
        // Nothing was ever downloaded: no record is made just to find that out.
        auto runs = QFileInfo::exists(file) ? withRecord(file, RunRecord::ReadOnly,
                                                         [](RunRecord &record) { return record.runs(); })
                                            : Expected(std::vector<RunRecord::RunOverview>());
        // A failed read arrives as an empty list with a message, a missing file as an empty list
        // without one.
        context.report([this, runs = std::move(runs)] { onRead(runs.value_or({}), runs.errorMessage()); });
    });
    updateActions();
}

void HistoryWindow::onRead(std::vector<RunRecord::RunOverview> runs, const QString &error) {
    // Cleared first, so that updateActions() at the end no longer finds the window busy.
    m_reading.reset();
    // Remembered by id, since row numbers shift: when a new run appears on top, the run in row 2
    // is found again in row 3.
    std::vector<qint64> selected;
    for (const RunRecord::RunOverview &r : selectedRuns())
        selected.push_back(r.id);
    const QModelIndex current = m_view->currentIndex();
    // Here 0 means that there was no current run.
    const qint64 currentId = current.isValid() ? m_model->run(current.row()).id : 0;
    m_model->setRuns(std::move(runs));
    QItemSelection selection;
    // A run that is no longer recorded has no row and drops out of the selection.
    for (qint64 id : selected)
        if (const int row = m_model->rowOf(id); row >= 0)
            selection.select(m_model->index(row, 0), m_model->index(row, RunListModel::ColumnCount - 1));
    // The newest run is selected at first, so the keys work on it straight away.
    if (selection.isEmpty() && m_model->rowCount() > 0 && currentId == 0)
        selection.select(m_model->index(0, 0), m_model->index(0, RunListModel::ColumnCount - 1));
    // After forgetting runs, the one that came after them.
    int row = currentId ? m_model->rowOf(currentId) : selection.isEmpty() ? -1 : 0;
    if (selection.isEmpty() && m_rowAfterForgetting >= 0 && m_model->rowCount() > 0) {
        // Forgetting rows 1 and 2 of 5 leaves 3 rows, and row 1 is now the run that was in row 3.
        // Forgetting rows 3 and 4 would point past the end, so the last remaining row, 2, is
        // taken.
        row = std::min(m_rowAfterForgetting, m_model->rowCount() - 1);
        selection.select(m_model->index(row, 0), m_model->index(row, RunListModel::ColumnCount - 1));
    }
    // Good for one read only, or a later refresh would jump to an old place.
    m_rowAfterForgetting = -1;
    m_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // NoUpdate moves the keyboard's place alone; otherwise a selection of several runs would
    // shrink to this one.
    if (row >= 0)
        m_view->selectionModel()->setCurrentIndex(m_model->index(row, 0), QItemSelectionModel::NoUpdate);
    m_status->setText(!error.isEmpty()           ? QStringLiteral("无法读取下载记录：%1").arg(error)
                      : m_model->rowCount() == 0 ? QStringLiteral("还没有下载记录。")
                                                 : QStringLiteral("共 %1 次下载").arg(m_model->rowCount()));
    // Needed even when the selection stays the same, because reading has ended and the selected
    // runs may have a new state.
    updateActions();
    emit loaded();
}

std::vector<RunRecord::RunOverview> HistoryWindow::selectedRuns() const {
    QModelIndexList rows = m_view->selectionModel()->selectedRows();
    // The selection comes in no fixed order; sorted, the runs follow the table from top to bottom.
    // They are copies, so they outlast a reload that replaces the model's rows.
    std::sort(rows.begin(), rows.end());
    std::vector<RunRecord::RunOverview> runs;
    for (const QModelIndex &index : rows)
        runs.push_back(m_model->run(index.row()));
    return runs;
}

void HistoryWindow::updateActions() {
    const std::vector<RunRecord::RunOverview> runs = selectedRuns();
    const bool idle = !isBusy();
    const bool one = runs.size() == 1;
    // A run going on now is its program's: nothing but looking at it.
    const bool anyRunning = std::any_of(runs.begin(), runs.end(), [](const RunRecord::RunOverview &r) {
        return r.state == RunRecord::RunState::Running;
    });
    m_openAction->setEnabled(!runs.empty());
    m_galleriesAction->setEnabled(one);
    // front() is reached only when exactly one run is selected, as the tests before it stop the
    // evaluation otherwise.
    m_retryAction->setEnabled(idle && one && !anyRunning && hasUnsaved(runs.front()));
    m_verifyAction->setEnabled(idle && one && !anyRunning);
    m_forgetAction->setEnabled(idle && !runs.empty() && !anyRunning);
    m_forgetFilesAction->setEnabled(idle && !runs.empty() && !anyRunning);
    // Stays enabled during a job, since reload() then just takes note of the wish.
    m_reloadAction->setEnabled(!m_reading);
}

bool HistoryWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_view && MenuKey::opensMenu(event)) {
        showMenu(MenuKey::menuPosition(m_view));
        // Consumed, so the view does not handle the same key again.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void HistoryWindow::showMenu(const QPoint &position) {
    updateActions();
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("historyMenu"));
    menu.addActions({m_galleriesAction, m_openAction, m_retryAction, m_verifyAction});
    menu.addSeparator();
    menu.addActions({m_forgetAction, m_forgetFilesAction});
    // The position is in the viewport's coordinates, below the header, so it is the viewport that
    // maps it. exec() returns once the menu has closed, which is why the menu can live on the
    // stack.
    menu.exec(m_view->viewport()->mapToGlobal(position));
}

void HistoryWindow::startJob(const QString &status, Worker::Job job) {
    m_status->setText(status);
    // Only for callers that know no job is going: assigning would drop the earlier worker and its
    // answer with it. They ask either the action's enabled state or m_job itself.
    m_job = std::make_unique<Worker>(m_pool);
    m_job->start(std::move(job));
    updateActions();
}

void HistoryWindow::jobDone(const QString &status) {
    // Must come before reload(), which would find the job still there and only set the flag again.
    m_job.reset();
    // Without a status of its own, the label goes back to the number of runs as the list stands
    // now.
    m_status->setText(!status.isEmpty() ? status : QStringLiteral("共 %1 次下载").arg(m_model->rowCount()));
    // The flag is cleared as it is read, so one request leads to one reload.
    if (std::exchange(m_reloadAfterJob, false))
        reload();
    updateActions();
}

void HistoryWindow::openFolders() {
    for (const RunRecord::RunOverview &run : selectedRuns()) {
        // One missing folder is reported and the rest are still opened.
        if (!QFileInfo(run.folder).isDir()) {
            showNoticeLater(
                this, noticeCaption,
                QStringLiteral("这次下载的文件夹已不存在：%1").arg(QDir::toNativeSeparators(run.folder)));
            continue;
        }
        openFolderOrSay(this, run.folder);
    }
}

void HistoryWindow::retry() {
    const std::vector<RunRecord::RunOverview> runs = selectedRuns();
    // The run's folder identifies it to whoever carries out the retry.
    if (runs.size() == 1 && m_retryAction->isEnabled())
        emit retryRequested(runs.front().folder);
}

void HistoryWindow::showGalleries() {
    const std::vector<RunRecord::RunOverview> runs = selectedRuns();
    if (runs.size() != 1)
        return;
    const RunRecord::RunOverview &run = runs.front();
    // A reference into the hash, which makes an empty entry for a new run; assigning to it below
    // stores the window. Asking for the same run again brings its existing window forward.
    QPointer<RunGalleriesWindow> &window = m_galleryWindows[run.id];
    if (!window) {
        window = new RunGalleriesWindow(m_pool, m_previews, recordFile(), run);
        // The id is copied because run refers to a list that ends with this call.
        connect(window, &RunGalleriesWindow::closed, this, [this, id = run.id] { letGalleriesGo(id); });
        SecondaryWindow::centreOver(window, this);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void HistoryWindow::verify() {
    const std::vector<RunRecord::RunOverview> runs = selectedRuns();
    if (runs.size() != 1 || !m_verifyAction->isEnabled())
        return;
    startJob(QStringLiteral("正在校验 %1 ……").arg(QDir::toNativeSeparators(runs.front().folder)),
             [this, file = recordFile(), folder = runs.front().folder](Worker::Context &context) {
                 // Read-only, because verifying only compares; the record is changed later, and
                 // only if the user chooses to repair.
                 const auto v = withRecord(file, RunRecord::ReadOnly, [&](RunRecord &record) {
                     return verifyRun(record, folder, context.stopToken());
                 });
                 context.report([this, v] { onVerified(v.value_or({}), v.errorMessage()); });
             });
}

void HistoryWindow::onVerified(const Verification &verification, const QString &error) {
    // Ends the job before the result is shown, since repair() does nothing while one is going.
    jobDone(error.isEmpty() ? verificationSummary(verification) : error);
    if (!error.isEmpty())
        showNoticeLater(this, noticeCaption, error);
    else
        showVerification(verification);
}

void HistoryWindow::showVerification(const Verification &v) {
    const QString folder = QDir::toNativeSeparators(v.runFolder);
    // Run 0 means that the record no longer has the run, so there is nothing to sum up.
    QString text = v.run == 0 ? QStringLiteral("下载记录中已没有 %1。").arg(folder)
                              : QStringLiteral("%1\n%2").arg(folder, verificationSummary(v));
    auto *box =
        new QMessageBox(QMessageBox::NoIcon, QStringLiteral("校验"), text, QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("verification"));
    // The box is opened without waiting and deletes itself when closed, so it has to live on the
    // heap.
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (!v.problems.empty()) {
        QStringList lines;
        for (const VerifyProblem &p : v.problems)
            lines << QStringLiteral("%1　%2　%3")
                         .arg(problemKindText(p.kind), QDir(v.runFolder).relativeFilePath(p.file),
                              problemText(p));
        box->setDetailedText(lines.join(QLatin1Char('\n')));
    }
    QPushButton *repairButton = nullptr;
    // With 2 missing and 1 changed the sum is 3 and the button is offered; when both are 0 the
    // pointer stays null and the box can only be closed.
    if (v.count(VerifyProblem::Kind::Missing) + v.changed() > 0) {
        repairButton = box->addButton(QStringLiteral("重新下载缺失和改动的图片"), QMessageBox::AcceptRole);
        repairButton->setObjectName(QStringLiteral("repairButton"));
    }
    box->addButton(QMessageBox::Close);
    // The result is copied into the handler, which runs after this method has returned.
    connect(box, &QMessageBox::buttonClicked, this, [this, v, repairButton](QAbstractButton *button) {
        if (repairButton && button == repairButton)
            repair(v);
    });
    box->open();
    emit verified(v);
}

void HistoryWindow::repair(const Verification &verification) {
    // startJob() would replace a job that is still going.
    if (m_job)
        return;
    startJob(QStringLiteral("正在标记需要重新下载的图片……"), [this, file = recordFile(),
                                                              verification](Worker::Context &context) {
        QString error;
        {
            // Marking writes the run: not while another program writes it. Let go before the window
            // hears of it: the retry it starts then takes the same lock.
            const RunLock lock = RunLock::take(verification.runFolder, RunLock::Purpose::Download);
            // Set up as the refusal, then overwritten once the lock is held.
            error = QStringLiteral("%1：%2，未作修复").arg(verification.runFolder, lock.refusal());
            if (lock.held()) {
                const Expected<void> marked = withRecord(file, RunRecord::ReadWrite, [&](RunRecord &record) {
                    markForRepair(record, verification);
                });
                // Empty after a successful marking, which onMarkedForRepair() takes as leave to
                // start the retry.
                error = marked.errorMessage();
            }
        }
        context.report([this, error, folder = verification.runFolder, places = placesToRepair(verification)] {
            onMarkedForRepair(folder, places, error);
        });
    });
}

void HistoryWindow::onMarkedForRepair(const QString &runFolder, const PicturePlaces &places,
                                      const QString &error) {
    // Set before jobDone(), which acts on it. The list is read again even after an error.
    m_reloadAfterJob = true;
    jobDone();
    if (!error.isEmpty())
        showNoticeLater(this, noticeCaption, error);
    else
        emit retryRequested(runFolder, places);
}

void HistoryWindow::forget() {
    const std::vector<RunRecord::RunOverview> runs = selectedRuns();
    // Nothing was measured, as the files stay where they are.
    if (!runs.empty() && m_forgetAction->isEnabled())
        askToForget(runs, false, {});
}

void HistoryWindow::forgetWithFiles() {
    const std::vector<RunRecord::RunOverview> runs = selectedRuns();
    if (runs.empty() || !m_forgetFilesAction->isEnabled())
        return;
    QStringList folders;
    for (const RunRecord::RunOverview &r : runs)
        folders << r.folder;
    // What will go is counted first, so the question can say it.
    startJob(QStringLiteral("正在统计要删除的文件……"), [this, runs, folders](Worker::Context &context) {
        // Counting may touch many files, so it is done in the pool.
        const RunFiles measured = filesOfRuns(folders);
        // The runs that were counted travel along, so the question and the deletion concern them
        // even if the selection has changed meanwhile.
        context.report([this, runs, measured] {
            // The counting job must be over before the question, because forgetRuns() refuses to
            // start beside another job.
            jobDone();
            askToForget(runs, true, measured);
        });
    });
}

void HistoryWindow::askToForget(const std::vector<RunRecord::RunOverview> &runs, bool files,
                                const RunFiles &measured) {
    QString text;
    if (files) {
        text =
            QStringLiteral("删除 %1 次下载的记录和图片：%2 个文件，共 %3。\n文件删除后无法恢复。")
                .arg(QString::number(runs.size()), QString::number(measured.files), sizeText(measured.bytes));
        // Folders the count refused are named in the question, so the user knows they will remain.
        if (!measured.refused.isEmpty())
            text += QStringLiteral("\n以下文件夹不像下载文件夹，不会删除：\n") +
                    measured.refused.join(QLatin1Char('\n'));
    } else {
        text = QStringLiteral("删除 %1 次下载的记录？图片文件会留在原处，但不能再重试或校验。")
                   .arg(QString::number(runs.size()));
    }
    auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("警告"), text,
                                QMessageBox::Ok | QMessageBox::Cancel, this);
    box->setObjectName(files ? QStringLiteral("confirmDeleteFiles") : QStringLiteral("confirmForget"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The button that deletes says so, and Enter alone does not press it.
    box->button(QMessageBox::Ok)->setText(QStringLiteral("删除"));
    box->setDefaultButton(QMessageBox::Cancel);
    // Ids rather than rows, as the list may be read again while the box is open.
    std::vector<qint64> ids;
    for (const RunRecord::RunOverview &r : runs)
        ids.push_back(r.id);
    // finished() also comes when the box is closed with Escape, and anything but the delete button
    // leaves everything in place.
    connect(box, &QMessageBox::finished, this, [this, ids, files](int answer) {
        if (answer == QMessageBox::Ok)
            forgetRuns(ids, files);
    });
    box->open();
}

void HistoryWindow::forgetRuns(std::vector<qint64> runs, bool files) {
    // Returns before the remembered row is touched, so a job already going keeps its own.
    if (m_job)
        return;
    // Once they are gone, the run after them takes their place in the selection.
    const QModelIndexList selected = m_view->selectionModel()->selectedRows();
    // The topmost selected row, searched for because the selection is unordered. onRead() uses it
    // after the reload.
    m_rowAfterForgetting =
        selected.isEmpty() ? -1 : std::min_element(selected.begin(), selected.end())->row();
    startJob(files ? QStringLiteral("正在删除……") : QStringLiteral("正在删除记录……"),
             [this, file = recordFile(), runs = std::move(runs), files](Worker::Context &context) {
                 // If the record cannot be opened or written, that message becomes the only entry
                 // in the list of failures; otherwise the list is what deleteRuns() returned.
                 const auto failures = withRecord(file, RunRecord::ReadWrite, [&](RunRecord &record) {
                     return deleteRuns(record, runs, files, context.stopToken());
                 });
                 context.report([this, failures] {
                     onForgotten(failures ? *failures : QStringList{failures.error().message});
                 });
             });
}

void HistoryWindow::onForgotten(const QStringList &failures) {
    // Read again even after failures, since some of the runs may have gone.
    m_reloadAfterJob = true;
    jobDone();
    if (!failures.isEmpty())
        showNoticeLater(this, noticeCaption,
                        QStringLiteral("以下内容未能删除：\n") + failures.join(QLatin1Char('\n')));
    // Emitted either way; an empty list says that nothing failed.
    emit forgotten(failures);
}
