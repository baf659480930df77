#pragma once

#include <QMetaType>
#include <QString>

// Where a gallery's download stands, as the list keeps it; its text is made only for display.
struct GalleryProgress {
    enum class State : quint8 {
        NotStarted, // listed, or back to that by a new run or by clearing the cache
        InProgress, // being fetched; nothing failed so far
        Done,       // every picture of the gallery is in its file
        Failed,     // some picture was not saved
    };
    State state = State::NotStarted;
    int lastSaved = -1; // 0-based position of the last picture saved in order, -1 for none
    int saved = 0;      // pictures of the gallery in their files so far, earlier runs' included
    int pictures = 0;   // in the whole gallery

    friend bool operator==(const GalleryProgress &, const GalleryProgress &) = default;
};
Q_DECLARE_METATYPE(GalleryProgress)

// The status column's text: " - " before anything was saved, "√ " and the last saved picture's
// 0-based position, or "失败".
QString statusText(const GalleryProgress &progress);

// One line of the gallery list.
struct ListedGallery {
    int number = 0; // 1-based position among the search's distinct entries; may have gaps
    QString title;
    QString count; // as stored
    GalleryProgress progress;

    friend bool operator==(const ListedGallery &, const ListedGallery &) = default;
};

namespace GalleryStatus {
inline const QString listed = QStringLiteral(" - ");
inline const QString failed = QStringLiteral("失败");
QString saved(int position); // "√ " + 0-based position of the picture
} // namespace GalleryStatus
