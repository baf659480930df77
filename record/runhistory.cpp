/*
 * Words recorded runs for display, and deletes them from the disk and the record. Where folders
 * are deleted, the order is lock, remove, then forget, with the locks kept until the record is
 * done. A run whose folder could not be removed therefore stays known and can be tried again.
 */
#include "record/runhistory.h"

#include <QFileInfo>

#include "platform/foldertree.h"
#include "platform/runlock.h"
#include "record/cachelayout.h"

QString runStateText(RunRecord::RunState state) {
    switch (state) {
    case RunRecord::RunState::Running:
        return QStringLiteral("进行中");
    case RunRecord::RunState::Done:
        return QStringLiteral("完成");
    case RunRecord::RunState::Incomplete:
        return QStringLiteral("完成（有失败）");
    case RunRecord::RunState::Stopped:
        return QStringLiteral("已停止");
    case RunRecord::RunState::Failed:
        return QStringLiteral("出错");
    case RunRecord::RunState::Interrupted:
        return QStringLiteral("中断");
    }
    return QString();
}

QString runStateKey(RunRecord::RunState state) {
    // The same word RunRecord writes in its state column.
    return runStateWord(state).toString();
}

QString localTimeText(const QDateTime &utc) {
    // A run that has not finished has no valid end time, and gives an empty text.
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

RunFiles filesOfRuns(const QStringList &folders) {
    RunFiles files;
    for (const QString &folder : folders) {
        // unshapedPath() answers a reason for refusing, so a value here means the folder is not
        // one to delete. It is named but not counted in the totals.
        if (unshapedPath(folder)) {
            files.refused << folder;
            continue;
        }
        const FolderTree::Measure m = FolderTree::measure(folder);
        files.files += m.files;
        files.bytes += m.bytes;
    }
    return files;
}

QStringList deleteRuns(RunRecord &record, const std::vector<qint64> &runs, bool files, std::stop_token stop) {
    QStringList failures;
    std::vector<qint64> forget;
    std::vector<RunLock> locks; // held until the record has forgotten the runs
    for (qint64 run : runs) {
        if (stop.stop_requested())
            break;
        const QString folder = record.folderOfRun(run);
        // The record answers an empty folder for a run it does not know; there is then nothing to
        // lock or remove.
        if (!folder.isEmpty()) {
            // A run another program writes is neither deleted nor forgotten: that program would
            // lose its pictures, or could no longer retry them.
            RunLock lock = RunLock::take(folder, RunLock::Purpose::Delete);
            if (!lock.held()) {
                failures << QStringLiteral("%1（%2，未删除）").arg(folder, lock.refusal());
                continue;
            }
            locks.push_back(std::move(lock));
        }
        if (files && !folder.isEmpty()) {
            if (unshapedPath(folder)) {
                failures << QStringLiteral("%1（不是下载文件夹，未删除）").arg(folder);
                continue;
            }
            const QStringList left = FolderTree::removeTree(folder, stop);
            // The folder is looked for as well, so that an empty list alone never gets a run
            // forgotten while its folder is still there.
            if (!left.isEmpty() || QFileInfo::exists(folder)) {
                failures << left;
                continue;
            }
        }
        forget.push_back(run);
    }
    // Reached after a stop too, so runs whose folders are already gone do not linger in the
    // record.
    record.forgetRuns(forget);
    return failures;
}

QStringList clearCache(const QString &root, const QString &recordFile, std::stop_token stop,
                       const FolderTree::Keep &keep) {
    QStringList failures;
    std::vector<RunLock> locks; // held until the record has forgotten the runs deleted
    // Answers true for an entry to leave in place. The caller's `keep` is asked first, so what it
    // names is neither locked nor reported.
    const auto heldElsewhere = [&](const QString &path) {
        if (keep && keep(path))
            return true;
        if (unshapedPath(path) || !QFileInfo(path).isDir() || QFileInfo(path).isSymLink())
            return false;
        RunLock lock = RunLock::take(path, RunLock::Purpose::Delete);
        if (lock.heldElsewhere()) {
            failures << QStringLiteral("%1（%2，未删除）").arg(path, lock.refusal());
            return true;
        }
        // Kept beyond this call, since the folder is deleted only after the answer.
        locks.push_back(std::move(lock));
        return false;
    };
    failures << FolderTree::clearContents(root, stop, heldElsewhere);
    // A stopped clearing leaves the record alone; a later one that completes forgets these runs,
    // as it looks for every recorded folder missing under `root`.
    if (stop.stop_requested())
        return failures;
    if (const Expected<void> made = FolderTree::ensure(root); !made)
        failures << made.error().message;
    // The record forgets the runs whose folders are gone; what could not be deleted stays known.
    try {
        // Opening a record for writing would create the file, so a missing one is left missing.
        if (QFileInfo::exists(recordFile))
            RunRecord(recordFile).forgetRunsGoneFrom(root);
    } catch (const RecordError &e) {
        // Reported with the rest rather than thrown, unlike in deleteRuns().
        failures << e.message();
    }
    return failures;
}
