/*
 * Remembers each title's folder name and the names taken, so numbering follows the order in which
 * titles first arrive.
 */
#include "download/galleryfoldernamer.h"

#include "record/cachelayout.h"

QString GalleryFolderNamer::folderFor(const QString &title) {
    if (auto known = m_byTitle.constFind(title); known != m_byTitle.constEnd())
        return *known;
    const QString base = safeFolderName(title);
    QString name = base;
    for (int n = 2; m_taken.contains(name.toUtf8()); ++n) {
        const QString suffix = QStringLiteral(" (%1)").arg(n);
        // Shortens the base, not the last attempt, so suffixes never pile up.
        name = cutToUtf8Bytes(base, kMaxFolderNameBytes - int(suffix.toUtf8().size())) + suffix;
    }
    m_taken.insert(name.toUtf8());
    m_byTitle.insert(title, name);
    return name;
}
