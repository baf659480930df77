#pragma once

#include <memory>
#include <vector>

#include <QHash>
#include <QPointer>
#include <QWidget>

#include "platform/worker.h"
#include "record/runhistory.h"
#include "record/runrecord.h"
#include "record/runverification.h"

class PreviewWindows;
class QAction;
class QLabel;
class QTableView;
class RunGalleriesWindow;
class RunListModel;
class WorkerPool;

// 下载记录: every recorded run, newest first, with what can be done with the runs selected: open
// their folders, fetch again what one did not save (the main window runs it, as its one download),
// look at its galleries, verify its files against the record, and forget runs, with or without
// their files. The record is read, and every action on it done, off the window's thread; one
// action at a time. Esc and Ctrl+W close it.
class HistoryWindow : public QWidget {
    Q_OBJECT

public:
    // `recordFile` empty: the user's record.
    HistoryWindow(WorkerPool &pool, PreviewWindows &previews, const QString &recordFile = {},
                  QWidget *parent = nullptr);
    ~HistoryWindow() override;

    RunListModel &runs() const { return *m_model; }
    QTableView *view() const { return m_view; }
    // Reading the record, or an action, is under way.
    bool isBusy() const;
    // Reads the record again, keeping the selection.
    void reload();

    // The actions on the runs selected (buttons, the list's menu and keys call these).
    void openFolders();
    void retry();
    void showGalleries();
    void verify();
    void forget();
    void forgetWithFiles();

signals:
    // The record has been read and listed.
    void loaded();
    // 重试失败的图片 on a run (or, after a verification, just the pictures to repair): for the main
    // window, which runs one download at a time.
    void retryRequested(const QString &runFolder, const PicturePlaces &only = {});
    // A verification has ended and its result is shown.
    void verified(const Verification &verification);
    // Forgetting runs has ended; `failures` names what could not be deleted.
    void forgotten(const QStringList &failures);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildView();
    QAction *addNamedAction(const char *name, const QString &text, const QList<QKeySequence> &keys,
                            void (HistoryWindow::*slot)());
    void buildActions();
    void buildLayout();
    QString recordFile() const;
    std::vector<RunRecord::RunOverview> selectedRuns() const;
    void updateActions();
    void showMenu(const QPoint &position);
    // Starts the window's one action in the background.
    void startJob(const QString &status, Worker::Job job);
    void jobDone(const QString &status = {});
    void onRead(std::vector<RunRecord::RunOverview> runs, const QString &error);
    void onVerified(const Verification &verification, const QString &error);
    void showVerification(const Verification &verification);
    void onMarkedForRepair(const QString &runFolder, const PicturePlaces &places, const QString &error);
    void onForgotten(const QStringList &failures);
    void repair(const Verification &verification);
    void askToForget(const std::vector<RunRecord::RunOverview> &runs, bool files, const RunFiles &measured);
    void forgetRuns(std::vector<qint64> runs, bool files);
    void letGalleriesGo(qint64 run);

    WorkerPool &m_pool;
    PreviewWindows &m_previews;
    QString m_recordFile;
    RunListModel *m_model = nullptr;
    QTableView *m_view = nullptr;
    QLabel *m_status = nullptr;
    QAction *m_openAction = nullptr;
    QAction *m_retryAction = nullptr;
    QAction *m_galleriesAction = nullptr;
    QAction *m_verifyAction = nullptr;
    QAction *m_forgetAction = nullptr;
    QAction *m_forgetFilesAction = nullptr;
    QAction *m_reloadAction = nullptr;
    std::unique_ptr<Worker> m_reading;
    std::unique_ptr<Worker> m_job;
    bool m_reloadAfterJob = false;
    int m_rowAfterForgetting = -1; // the first row of the runs being forgotten
    QHash<qint64, QPointer<RunGalleriesWindow>> m_galleryWindows;
};
