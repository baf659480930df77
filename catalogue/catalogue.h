#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include <QString>
#include <QStringList>

#include "catalogue/catalogueindex.h"

// The catalogue file "data.mdb". Its table is read into an in-memory index on first use and
// read again whenever the file changes on disk; a file that could not be read is tried again
// the next time. Safe to use from any thread: one thread reads while the others wait for it.
class Catalogue {
public:
    explicit Catalogue(QString filePath);
    // The first of `places` where a file exists is read; they are looked at again for every
    // index, so a file put in an earlier place takes over from the next search on.
    explicit Catalogue(QStringList places);

    static QString defaultFilePath(); // data.mdb beside the executable
    static QString userFilePath();    // $XDG_DATA_HOME/pelix/data.mdb (~/.local/share/pelix/data.mdb)
    // Beside the executable, where a build tree or an administrator puts it; then the user's own.
    static QStringList defaultPlaces() { return {defaultFilePath(), userFilePath()}; }

    // The place read now: the first that exists, or the first of all when none does.
    QString filePath() const;

    // The index of the file as it is now. Throws JetError with a message that names the file
    // and what is wrong with it, or Cancelled once `stop` is requested, even while waiting for
    // another thread's reading.
    std::shared_ptr<const CatalogueIndex> index(std::stop_token stop = {}) const;
    // Threads waiting in index() for another's reading to end.
    int waitingForReading() const;

private:
    struct FileStamp {
        QString path;
        bool exists = false;
        qint64 size = 0, mtimeNs = 0, ctimeNs = 0;
        quint64 inode = 0, device = 0;
        friend bool operator==(const FileStamp &, const FileStamp &) = default;
    };
    FileStamp stamp() const;

    const QStringList m_places;
    // The index read last, a cache behind const: every thread sees the same file's rows.
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_readingDone;
    mutable bool m_reading = false;
    mutable int m_waiting = 0;
    mutable std::shared_ptr<const CatalogueIndex> m_index;
    mutable FileStamp m_indexStamp;
};
