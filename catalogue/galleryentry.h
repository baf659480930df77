#pragma once

#include <optional>

#include <QString>

// A gallery as a search finds it: the title and the declared picture count exactly as the
// catalogue stores them. A NULL count is kept apart from the empty text.
struct GalleryEntry {
    QString title;
    std::optional<QString> count;

    friend bool operator==(const GalleryEntry &, const GalleryEntry &) = default;
};
