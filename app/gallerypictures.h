#pragma once

#include <vector>

#include <QString>

#include "record/runrecord.h"

// A gallery's pictures as the record has them for the newest run that fetched it, or for the run
// in a given folder.
struct GalleryPictures {
    bool recorded = false; // some run fetched the gallery
    QString runFolder;
    std::vector<RunRecord::PictureState> pictures;
    QString error; // the record could not be read
};

// Reads `recordFile` (never creating it) on the calling thread. `runFolder` empty: the newest run.
GalleryPictures readGalleryPictures(const QString &recordFile, const QString &title,
                                    const QString &runFolder = {});
