#pragma once

#include <optional>
#include <utility>

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

// The desktop's shared thumbnail cache, as the freedesktop.org Thumbnail Managing Standard lays it
// out, so that file managers and Pelix use each other's thumbnails: under
// $XDG_CACHE_HOME/thumbnails (~/.cache/thumbnails), one folder per size ("normal" 128 px, "large"
// 256 px, "x-large" 512 px, "xx-large" 1024 px), a PNG named by the MD5 of the picture's file://
// URI holding its URI and modification time (Thumb::URI, Thumb::MTime). A thumbnail whose picture
// has changed since is stale, and made again. A picture that cannot be thumbnailed is noted under
// fail/pelix-<version>/, so it is not tried again while unchanged. Folders are made 0700 and files
// 0600, each written to a temporary file in its folder and renamed into place, so a reader never
// sees half a thumbnail.
class ThumbnailCache {
public:
    enum class Size { Normal = 128, Large = 256, XLarge = 512, XXLarge = 1024 };

    // `root` empty: the user's ($XDG_CACHE_HOME/thumbnails, or ~/.cache/thumbnails).
    explicit ThumbnailCache(QString root = {});

    QString root() const { return m_root; }
    static QString userRoot();
    // The smallest size whose thumbnails cover a box of `pixels` on its longer side; the largest
    // when none does.
    static Size sizeCovering(int pixels);
    static QString folderName(Size size);

    // What a picture is known by: the file:// URI of its absolute path, each byte outside the
    // characters a path may hold as they are written %XX.
    static QByteArray uriOf(const QString &absolutePath);
    // The MD5 of the URI in lower-case hex, and ".png".
    static QString fileNameOf(const QByteArray &uri);
    QString pathOf(Size size, const QByteArray &uri) const;
    QString failurePathOf(const QByteArray &uri) const;

    // The thumbnail of `picture` (an absolute path) at `size`, when there is one made since the
    // picture last changed; `mtime` is the picture's modification time in seconds.
    std::optional<QImage> read(const QString &picture, qint64 mtime, Size size) const;
    // Whether the picture is noted as one that cannot be thumbnailed, since it last changed.
    bool failed(const QString &picture, qint64 mtime) const;

    // Stores `image`, already no larger than `size`, as the thumbnail of `picture`, in place of any
    // before it. `original` is the picture's own size, noted in the PNG. False, with `error` set,
    // when it cannot be written.
    bool write(const QString &picture, qint64 mtime, Size size, const QImage &image, QSize original,
               QString *error = nullptr) const;
    // Notes that `picture` cannot be thumbnailed.
    bool writeFailure(const QString &picture, qint64 mtime, QString *error = nullptr) const;

    // The picture's modification time in seconds, as the cache compares it; nothing when the file
    // cannot be read.
    static std::optional<qint64> mtimeOf(const QString &picture);

private:
    bool store(const QString &path, const QImage &image,
               const QList<std::pair<QByteArray, QByteArray>> &texts, QString *error) const;
    bool store(const QString &path, QByteArray png, const QList<std::pair<QByteArray, QByteArray>> &texts,
               QString *error) const;
    QString m_root;
};

// A picture decoded and scaled for the cache.
struct Thumbnails {
    QSize original;       // the picture's own size, as shown (after any turn its EXIF data asks for)
    QList<QImage> images; // one per size asked for, largest first
    QString problem;      // why there are none
};
// Decodes the picture in `bytes` (whatever its file is called) once, at a reduced size when the
// format allows it, and scales it to each of `sizes`: never larger than the picture itself.
Thumbnails makeThumbnails(const QByteArray &bytes, const QList<ThumbnailCache::Size> &sizes);
