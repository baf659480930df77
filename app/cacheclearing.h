#pragma once

#include <functional>
#include <stop_token>

#include <QMetaType>
#include <QString>
#include <QStringList>

// 清理缓存: what emptying the cache folder would delete, and the deleting itself. Both walk the disk
// and read the record, so they run on a worker's thread; neither touches a widget.
namespace CacheClearing {

// Whether the entry at this path, right inside the cache folder, stays: a run folder another
// program is writing now is left to that program.
using Keep = std::function<bool(const QString &path)>;

// The run folders another program holds the lock of now, as it writes or deletes them.
Keep runsHeldElsewhere();
// Both: an entry stays when either says so.
Keep either(Keep first, Keep second);

struct Contents {
    int runFolders = 0; // folders right inside the cache folder
    qint64 files = 0;   // every entry below them that is not a folder, a link counted as itself
    qint64 bytes = 0;   // of the regular files among them
    QStringList kept;   // entries that stay
    friend bool operator==(const Contents &, const Contents &) = default;
};
// What clear() would delete now.
Contents count(const QString &root, const Keep &keep, std::stop_token stop = {});

struct Cleared {
    QStringList failures; // what could not be deleted, and why
    QStringList gone;     // of `shown`, the run folders no longer there
};
// Deletes everything inside `root` but the entries `keep` names and the run folders another
// program holds (named among the failures, with who holds them), links removed as links, never
// followed; makes sure `root` is still there, and has the record forget the runs whose folders
// went. A stop request ends it between two entries, and nothing more is answered.
Cleared clear(const QString &root, const Keep &keep, const QString &recordFile, const QStringList &shown,
              std::stop_token stop = {});

} // namespace CacheClearing

Q_DECLARE_METATYPE(CacheClearing::Contents)
