#pragma once

#include <functional>
#include <optional>

#include <QHashFunctions>
#include <QString>

// A gallery as a search finds it: the title and the declared picture count exactly as the
// catalogue stores them. A NULL count is kept apart from the empty text, and letter case counts:
// two entries are one gallery only when both are the same.
struct GalleryEntry {
    QString title;
    std::optional<QString> count;

    friend bool operator==(const GalleryEntry &, const GalleryEntry &) = default;
};

template <> struct std::hash<GalleryEntry> {
    size_t operator()(const GalleryEntry &e) const noexcept {
        return qHash(e.title) ^ (e.count ? qHash(*e.count) * 31 + 1 : 0);
    }
};
