#pragma once

#include <QHash>
#include <QSet>
#include <QString>

// Gives each title of one run its own folder name: the same title always the same folder,
// two titles never one folder, even when making them safe would join them ("a/b" and "a_b").
// A later title that would clash gets " (2)", " (3)", ... within the length limit.
class GalleryFolderNamer {
public:
    QString folderFor(const QString &title);

private:
    QHash<QString, QString> m_byTitle;
    QSet<QByteArray> m_taken; // UTF-8, as the file system sees the names
};
