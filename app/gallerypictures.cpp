#include "app/gallerypictures.h"

#include <QFileInfo>

GalleryPictures readGalleryPictures(const QString &recordFile, const QString &title,
                                    const QString &runFolder) {
    GalleryPictures result;
    // Nothing was ever downloaded: no record is made just to find that out.
    if (!QFileInfo::exists(recordFile))
        return result;
    try {
        RunRecord record(recordFile, RunRecord::ReadOnly);
        const std::optional<qint64> run =
            runFolder.isEmpty() ? record.lastRunWithTitle(title) : record.runInFolder(runFolder);
        if (!run)
            return result;
        result.recorded = true;
        result.runFolder = record.folderOfRun(*run);
        result.pictures = record.picturesOf(*run, title);
    } catch (const RecordError &e) {
        result.error = e.message();
    }
    return result;
}
