#include "app/cacheclearing.h"

#include <memory>
#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/foldertree.h"
#include "record/runrecord.h"

namespace CacheClearing {

namespace {

// The entries right inside `root`, links as themselves.
QFileInfoList entriesOf(const QString &root) {
    return QDir(root).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                    QDir::Name);
}

bool isRealFolder(const QFileInfo &entry) {
    return entry.isDir() && !entry.isSymLink();
}

} // namespace

Keep runsBeingWritten(const QString &recordFile) {
    std::set<QString> running;
    try {
        if (QFileInfo::exists(recordFile))
            for (const RunRecord::RunOverview &run : RunRecord(recordFile).runs())
                if (run.state == RunRecord::RunState::Running)
                    running.insert(QDir::cleanPath(run.folder));
    } catch (const RecordError &) {
        // Without a record there is no run it could name.
    }
    if (running.empty())
        return {};
    return [running = std::move(running)](const QString &path) {
        return running.contains(QDir::cleanPath(path));
    };
}

Keep either(Keep first, Keep second) {
    if (!first)
        return second;
    if (!second)
        return first;
    return [first = std::move(first), second = std::move(second)](const QString &path) {
        return first(path) || second(path);
    };
}

Contents count(const QString &root, const Keep &keep, std::stop_token stop) {
    Contents contents;
    for (const QFileInfo &entry : entriesOf(root)) {
        if (stop.stop_requested())
            break;
        const QString path = entry.absoluteFilePath();
        if (keep && keep(path)) {
            contents.kept << path;
        } else if (isRealFolder(entry)) {
            ++contents.runFolders;
            const FolderTree::Measure measured = FolderTree::measure(path);
            contents.files += measured.files;
            contents.bytes += measured.bytes;
        } else {
            ++contents.files;
            if (entry.isFile() && !entry.isSymLink())
                contents.bytes += entry.size();
        }
    }
    return contents;
}

Cleared clear(const QString &root, const Keep &keep, const QString &recordFile, const QStringList &shown,
              std::stop_token stop) {
    Cleared cleared;
    QFileInfoList doomed;
    bool keepsAny = false;
    for (const QFileInfo &entry : entriesOf(root)) {
        if (keep && keep(entry.absoluteFilePath()))
            keepsAny = true;
        else
            doomed << entry;
    }
    if (!keepsAny) {
        // The folder is emptied through its descriptor, whatever its path leads to meanwhile.
        cleared.failures = FolderTree::clearContents(root, stop);
    } else {
        for (const QFileInfo &entry : std::as_const(doomed)) {
            if (stop.stop_requested())
                break;
            const QString path = entry.absoluteFilePath();
            if (isRealFolder(entry))
                cleared.failures += FolderTree::removeTree(path, stop);
            else if (!QFile::remove(path) && QFileInfo::exists(path))
                cleared.failures << QStringLiteral("%1（无法删除）").arg(path);
        }
    }
    if (stop.stop_requested())
        return {};
    QString error;
    if (!FolderTree::ensure(root, &error))
        cleared.failures << error;
    // The record forgets the runs whose folders are gone; what could not be deleted stays known.
    try {
        if (QFileInfo::exists(recordFile))
            RunRecord(recordFile).forgetRunsGoneFrom(root);
    } catch (const RecordError &e) {
        cleared.failures << e.message();
    }
    for (const QString &folder : shown)
        if (!QFileInfo::exists(folder))
            cleared.gone << folder;
    return cleared;
}

} // namespace CacheClearing
