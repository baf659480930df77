#pragma once

#include <QMetaType>
#include <QString>

// One line of the gallery list.
struct ListedGallery {
    int number = 0; // 1-based position among the search's distinct entries; may have gaps
    QString title;
    QString count; // as stored
    QString status;

    friend bool operator==(const ListedGallery &, const ListedGallery &) = default;
};

namespace GalleryStatus {
inline const QString listed = QStringLiteral(" - ");
inline const QString failed = QStringLiteral("失败");
QString saved(int position); // "√ " + 0-based position of the picture
} // namespace GalleryStatus
