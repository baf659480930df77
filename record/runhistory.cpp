#include "record/runhistory.h"

#include <QFileInfo>

#include "platform/foldertree.h"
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
    return runStateWord(state).toString();
}

QString localTimeText(const QDateTime &utc) {
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

RunFiles filesOfRuns(const QStringList &folders) {
    RunFiles files;
    for (const QString &folder : folders) {
        if (!isRunFolderPath(folder)) {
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
    for (qint64 run : runs) {
        if (stop.stop_requested())
            break;
        const QString folder = record.folderOfRun(run);
        if (files && !folder.isEmpty()) {
            if (!isRunFolderPath(folder)) {
                failures << QStringLiteral("%1（不是下载文件夹，未删除）").arg(folder);
                continue;
            }
            const QStringList left = FolderTree::removeTree(folder, stop);
            if (!left.isEmpty() || QFileInfo::exists(folder)) {
                failures << left;
                continue;
            }
        }
        forget.push_back(run);
    }
    record.forgetRuns(forget);
    return failures;
}
