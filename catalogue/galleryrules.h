#pragma once

#include <optional>
#include <vector>

#include <QStringView>

#include "catalogue/galleryentry.h"
#include "catalogue/listedgallery.h"

// Trims characters with codes up to 32 from both ends and answers whether the rest is made of
// ASCII digits only. The empty text answers true.
bool isAllDigits(QStringView text);

// The count of a listed gallery: digits only (blanks around them ignored) and a whole number
// that fits a signed 32-bit integer. Anything else, NULL and the empty text included, is none.
std::optional<qint32> parseGalleryCount(const std::optional<QString> &count);

// Keeps the first occurrence of each (title, count) pair, in order. Linear time.
std::vector<GalleryEntry> dedupeEntries(const std::vector<GalleryEntry> &entries);

struct GalleryListing {
    std::vector<ListedGallery> rows;
    qint64 pictures = 0; // sum of the listed counts
};

// Turns distinct entries into list rows. An entry whose count is unusable is skipped, but its
// position number stays taken, so the numbering shows a gap where it was.
GalleryListing listGalleries(const std::vector<GalleryEntry> &distinctEntries);
