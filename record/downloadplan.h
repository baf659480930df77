#pragma once

#include <set>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

// What a run fetches: galleries in list order, each with the pictures this run asks for.

struct PlannedPicture {
    int position = 0;  // 0-based place in the gallery: its file is position + 1 ".jpg"
    QByteArray url;    // as libcurl takes it; empty when the catalogue's address is unusable
    QString sourceUrl; // the address as the catalogue has it (NULL: empty)
    QString file;      // absolute path
};

// Pictures of a recorded run by their places: (the gallery's place in the run, the picture's
// position in the gallery).
using PicturePlaces = std::set<std::pair<int, int>>;

struct PlannedGallery {
    QString title;
    int number = 0;        // in the listing the run was started from; 0 when not known
    std::vector<int> rows; // the list rows that show it: one title is fetched once per run
    QString folder;        // absolute path
    int pictures = 0;      // in the whole gallery
    std::vector<PlannedPicture> toFetch;
};
