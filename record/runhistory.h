#pragma once

#include <stop_token>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "platform/foldertree.h"
#include "record/runrecord.h"

// Recorded runs as the history (the window's 下载记录 and `pelix-cli runs`) shows and handles them.

// How the run ended, in the user's words: 完成, 完成（有失败）, 已停止, 出错, 中断 or 进行中.
QString runStateText(RunRecord::RunState state);
// The same as one word for scripts: done, incomplete, stopped, failed, interrupted or running.
QString runStateKey(RunRecord::RunState state);
// A time the record keeps (UTC) in local time, "yyyy-MM-dd HH:mm:ss". Reads the time-zone state:
// for the thread that shows it.
QString localTimeText(const QDateTime &utc);

// What deleting the folders of runs removes; folders the history will not delete are named.
struct RunFiles {
    qint64 files = 0;
    qint64 bytes = 0;
    QStringList refused; // not where a run folder can be (see unshapedPath)
};
RunFiles filesOfRuns(const QStringList &folders);

// Forgets the runs; with `files`, deletes their folders first, as 清理缓存 deletes (links removed,
// never followed), and forgets a run only once its folder is gone. A run another program is
// writing (it holds the run's lock) is left as it is, files and record. Answers what could not be
// deleted, and why. Throws RecordError.
QStringList deleteRuns(RunRecord &record, const std::vector<qint64> &runs, bool files,
                       std::stop_token stop = {});

// 清理缓存: deletes everything inside the cache folder `root` but the run folders another program
// is writing, which stay with their records; then the record in `recordFile`, when there is one,
// forgets the runs whose folders are gone. Answers what was not deleted, and why. Entries right
// inside `root` that `keep` names stay as well, and are not named.
QStringList clearCache(const QString &root, const QString &recordFile, std::stop_token stop = {},
                       const FolderTree::Keep &keep = {});
