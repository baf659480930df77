#pragma once

#include <optional>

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
// Why a path the record names is not one this program makes, or nothing when it is one: the run
// folder where a run folder can be (see isRunFolderPath), a gallery folder a folder name right
// inside its run folder (as safeFolderName() makes it), a picture's file "<n>.jpg" right inside its
// gallery folder. Retrying, repairing and deleting touch nothing else, whatever the record says.
// Give the run folder alone, with a gallery folder, or with both and a file.
std::optional<QString> unshapedPath(const QString &runFolder, const QString &galleryFolder = {},
                                    const QString &file = {});
// The file of the picture at 0-based position `position`: "1.jpg" for the first.
QString pictureFileName(int position);

// The title as one safe folder name: no "/" or NUL, never empty, "." or "..", at most 255
// bytes of UTF-8 cut at a character boundary. Different titles may give the same name; the
// gallery folder namer keeps them apart within a run.
QString safeFolderName(const QString &title);
// The longest start of `text` whose UTF-8 form fits `maxBytes`, ending at a character boundary.
QString cutToUtf8Bytes(const QString &text, int maxBytes);
inline constexpr int kMaxFolderNameBytes = 255;
