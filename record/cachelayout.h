#pragma once

#include <QDateTime>
#include <QString>

// Where a download run puts its files. Linux names are case-sensitive, so the cache root has
// one spelling, "CaChe", for every reader and writer.
inline const QString kCacheFolderName = QStringLiteral("CaChe");

QString cacheRootIn(const QString &workingDirectory);
// "yyyymmddhhmmss" of the local time the run started at.
QString runNameAt(const QDateTime &start);
QString runFolderIn(const QString &workingDirectory, const QString &runName);
// Whether `path` is where a run's folder can be: absolute and clean, named as a run folder is
// ("yyyymmddhhmmss", perhaps with "-2" and so on), right inside a "CaChe" folder. A record that
// names anything else is not trusted with deleting it.
bool isRunFolderPath(const QString &path);
// The file of the picture at 0-based position `position`: "1.jpg" for the first.
QString pictureFileName(int position);

// The title as one safe folder name: no "/" or NUL, never empty, "." or "..", at most 255
// bytes of UTF-8 cut at a character boundary. Different titles may give the same name; the
// gallery folder namer keeps them apart within a run.
QString safeFolderName(const QString &title);
// The longest start of `text` whose UTF-8 form fits `maxBytes`, ending at a character boundary.
QString cutToUtf8Bytes(const QString &text, int maxBytes);
inline constexpr int kMaxFolderNameBytes = 255;
