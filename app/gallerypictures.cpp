/*
 * Answers from the record in one read-only visit: it settles which run is meant, then takes that
 * run's folder and its pictures for the title.
 */
#include "app/gallerypictures.h"

#include <QFileInfo>

GalleryPictures readGalleryPictures(const QString &recordFile, const QString &title,
                                    const QString &runFolder) {
    GalleryPictures result;
    // Nothing was ever downloaded: no record is made just to find that out.
    if (!QFileInfo::exists(recordFile))
        return result;
    const Expected<void> read = withRecord(recordFile, RunRecord::ReadOnly, [&](RunRecord &record) {
        const std::optional<qint64> run =
            runFolder.isEmpty() ? record.lastRunWithTitle(title) : record.runInFolder(runFolder);
        // Leaves the result as it began: recorded false with an empty error means that no run was
        // found, not that reading failed.
        if (!run)
            return;
        result.recorded = true;
        result.runFolder = record.folderOfRun(*run);
        result.pictures = record.picturesOf(*run, title);
    });
    if (!read)
        result.error = read.error().message;
    return result;
}
