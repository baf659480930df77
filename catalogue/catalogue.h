#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QString>

#include "catalogue/catalogueindex.h"
#include "catalogue/galleryentry.h"

// The catalogue file "data.mdb" and the two questions asked of it. The table is read into an
// in-memory index on first use and read again whenever the file changes on disk; a file that
// could not be read is tried again on the next question. Safe to use from any thread.
class Catalogue {
public:
    explicit Catalogue(QString filePath);

    static QString defaultFilePath(); // data.mdb beside the executable

    QString filePath() const { return m_filePath; }

    // Throws JetError with a message that names the file and what is wrong with it.
    std::shared_ptr<const CatalogueIndex> index();

    std::vector<GalleryEntry> searchGalleries(const QString &keyword) {
        return index()->searchGalleries(keyword);
    }
    std::vector<std::optional<QString>> picturesOfGallery(const QString &title) {
        return index()->picturesOfGallery(title);
    }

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
    std::shared_ptr<const CatalogueIndex> m_index;
    FileStamp m_indexStamp;
};
