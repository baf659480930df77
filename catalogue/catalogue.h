#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include <QString>

#include "catalogue/catalogueindex.h"

// The catalogue file "data.mdb". Its table is read into an in-memory index on first use and
// read again whenever the file changes on disk; a file that could not be read is tried again
// the next time. Safe to use from any thread: one thread reads while the others wait for it.
class Catalogue {
public:
    explicit Catalogue(QString filePath);

    static QString defaultFilePath(); // data.mdb beside the executable

    QString filePath() const { return m_filePath; }

    // The index of the file as it is now. Throws JetError with a message that names the file
    // and what is wrong with it, or Cancelled once `stop` is requested, even while waiting for
    // another thread's reading.
    std::shared_ptr<const CatalogueIndex> index(std::stop_token stop = {});

private:
    struct FileStamp {
        bool exists = false;
        qint64 size = 0, mtimeNs = 0, ctimeNs = 0;
        quint64 inode = 0, device = 0;
        friend bool operator==(const FileStamp &, const FileStamp &) = default;
    };
    FileStamp stamp() const;

    const QString m_filePath;
    std::mutex m_mutex;
    std::condition_variable_any m_readingDone;
    bool m_reading = false;
    std::shared_ptr<const CatalogueIndex> m_index;
    FileStamp m_indexStamp;
};
