#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include "download/downloadtypes.h"
#include "download/galleryfoldernamer.h"
#include "record/downloadplan.h"

// The plan of a new run, gallery by gallery as the run gets to them: each title of the rows once,
// in the order it is first listed, with every picture the catalogue has for it. Two walks of the
// same rows give the same plan (a run walks it once to record it, once to fetch it).
class CataloguePlan {
public:
    using PictureLookup = std::function<std::vector<std::optional<QString>>(const QString &title)>;

    CataloguePlan(const std::vector<DownloadRow> &rows, PictureLookup pictures, QString runFolder);

    // The next gallery, or nothing after the last. May throw what the lookup throws.
    std::optional<PlannedGallery> next();

private:
    struct Title {
        QString title;
        int number = 0;
        std::vector<int> rows;
    };
    PictureLookup m_pictures;
    QString m_runFolder;
    std::vector<Title> m_titles;
    size_t m_next = 0;
    GalleryFolderNamer m_namer;
};
