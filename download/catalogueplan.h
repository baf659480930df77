#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include "download/downloadplan.h"
#include "download/downloadtypes.h"
#include "download/galleryfoldernamer.h"

// The plan of a new run, gallery by gallery as the run gets to them: each title of the rows once,
// in the order it is first listed, with every picture the catalogue has for it. Walking it again
// from the start gives the same plan (the run walks it once to record it, once to fetch it).
class CataloguePlan {
public:
    using PictureLookup = std::function<std::vector<std::optional<QString>>(const QString &title)>;

    CataloguePlan(const std::vector<DownloadRow> &rows, PictureLookup pictures, QString runFolder);

    // The next gallery, or nothing after the last. May throw what the lookup throws.
    std::optional<PlannedGallery> next();
    void restart();
    size_t galleries() const { return m_titles.size(); }

private:
    PictureLookup m_pictures;
    QString m_runFolder;
    std::vector<std::pair<QString, std::vector<int>>> m_titles; // each with the rows listing it
    size_t m_next = 0;
    GalleryFolderNamer m_namer;
};
