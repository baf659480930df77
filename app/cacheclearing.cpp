/*
 * Counts what emptying a folder would delete, and does the deleting through clearCache(), both
 * sparing the entries a Keep predicate names. count() sorts each direct entry into kept, folder or
 * loose file. clear() passes its predicate on, then checks the disk for which shown folders went.
 * Nothing counted is carried over into the deletion.
 */
#include "app/cacheclearing.h"

#include <memory>
#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/foldertree.h"
#include "platform/runlock.h"
#include "record/cachelayout.h"
#include "record/runhistory.h"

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

Keep runsHeldElsewhere() {
    return [](const QString &path) { return !unshapedPath(path) && !RunLock::heldBy(path).isEmpty(); };
}

Keep either(Keep first, Keep second) {
    // With both empty the result is empty too, which is why count() tests `keep` before calling
    // it.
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
        // A stop leaves partial totals, so the caller must check the token before using them.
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
            // isFile() follows links, so a link to a 5 MB file would otherwise add its target's
            // size; it adds one file and no bytes.
            if (entry.isFile() && !entry.isSymLink())
                contents.bytes += entry.size();
        }
    }
    return contents;
}

Cleared clear(const QString &root, const Keep &keep, const QString &recordFile, const QStringList &shown,
              std::stop_token stop) {
    Cleared cleared;
    cleared.failures = clearCache(root, recordFile, stop, keep);
    // An empty answer after a stop does not mean nothing was deleted.
    if (stop.stop_requested())
        return {};
    for (const QString &folder : shown)
        if (!QFileInfo::exists(folder))
            cleared.gone << folder;
    return cleared;
}

} // namespace CacheClearing
