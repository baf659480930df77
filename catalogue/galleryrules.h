#pragma once

#include <optional>
#include <type_traits>
#include <unordered_set>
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

// Keeps the first occurrence of each item, told apart by `keyOf`, in order. Linear time.
template <typename Item, typename KeyOf>
std::vector<Item> keepFirstOccurrences(const std::vector<Item> &items, KeyOf keyOf) {
    std::vector<Item> out;
    std::unordered_set<std::decay_t<std::invoke_result_t<KeyOf, const Item &>>> seen;
    seen.reserve(items.size());
    for (const Item &item : items)
        if (seen.insert(keyOf(item)).second)
            out.push_back(item);
    return out;
}

struct GalleryListing {
    std::vector<ListedGallery> rows;
    qint64 pictures = 0; // sum of the listed counts
};

// Turns distinct entries into list rows. An entry whose count is unusable is skipped, but its
// position number stays taken, so the numbering shows a gap where it was.
GalleryListing listGalleries(const std::vector<GalleryEntry> &distinctEntries);
