#include "thumbnails/thumbnailcache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <zlib.h>

#include "buildconfig.h"
#include "platform/error.h"
#include "platform/regularfile.h"
#include "platform/wholefile.h"
#include "thumbnails/fitteddecode.h"

namespace {

// Where a program notes the pictures it could not thumbnail: a folder of its own name and version,
// so that a later version, which may read more, tries them again.
const QString kFailureFolder = QStringLiteral("fail/pelix-") + QLatin1String(BuildConfig::version);

const char kUriKey[] = "Thumb::URI";
const char kMTimeKey[] = "Thumb::MTime";

// The characters a file:// URI's path keeps as they are; every other byte is written %XX.
bool keptInUri(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return std::strchr("-_.!~*'()/:@&=+$,", c) != nullptr && c != '\0';
}

// Makes `path` and the folders above it that are missing, each readable by its owner alone.
bool makeFolder(const QString &path, QString *error) {
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).path();
    if (parent != path && !makeFolder(parent, error))
        return false;
    if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST)
        return true;
    if (error)
        *error =
            QStringLiteral("无法创建文件夹 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

void setError(QString *error, const QString &text) {
    if (error)
        *error = text;
}

void appendBigEndian(QByteArray &out, quint32 value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xff);
}

// Puts a tEXt chunk for each key and value right after the PNG's header chunk, ahead of the image
// data, where readers look for them before decoding. False when `png` does not start as a PNG does.
bool insertTexts(QByteArray &png, const QList<std::pair<QByteArray, QByteArray>> &texts) {
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    // The signature, then IHDR: a length of 13, its type, 13 bytes and a CRC.
    constexpr qsizetype afterHeader = 8 + 4 + 4 + 13 + 4;
    if (!png.startsWith(signature) || png.size() < afterHeader || png.mid(12, 4) != "IHDR")
        return false;
    QByteArray chunks;
    for (const auto &[key, value] : texts) {
        const QByteArray data = "tEXt" + key + '\0' + value;
        appendBigEndian(chunks, quint32(data.size() - 4));
        chunks += data;
        appendBigEndian(
            chunks, quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()))));
    }
    png.insert(afterHeader, chunks);
    return true;
}

} // namespace

ThumbnailCache::ThumbnailCache(QString root) : m_root(root.isEmpty() ? userRoot() : std::move(root)) {}

QString ThumbnailCache::userRoot() {
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored, as XDG_CACHE_HOME is defined to be absolute.
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
        cache = QDir::homePath() + QStringLiteral("/.cache");
    return cache + QStringLiteral("/thumbnails");
}

ThumbnailCache::Size ThumbnailCache::sizeCovering(int pixels) {
    for (Size size : {Size::Normal, Size::Large, Size::XLarge})
        if (pixels <= int(size))
            return size;
    return Size::XXLarge;
}

QString ThumbnailCache::folderName(Size size) {
    switch (size) {
    case Size::Normal:
        return QStringLiteral("normal");
    case Size::Large:
        return QStringLiteral("large");
    case Size::XLarge:
        return QStringLiteral("x-large");
    case Size::XXLarge:
        break;
    }
    return QStringLiteral("xx-large");
}

QByteArray ThumbnailCache::uriOf(const QString &absolutePath) {
    const QByteArray path = QFile::encodeName(QDir::cleanPath(absolutePath));
    QByteArray uri = "file://";
    uri.reserve(path.size() * 3 + uri.size());
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptInUri(c)) {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xf];
        }
    }
    return uri;
}

QString ThumbnailCache::fileNameOf(const QByteArray &uri) {
    return QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) +
           QStringLiteral(".png");
}

QString ThumbnailCache::pathOf(Size size, const QByteArray &uri) const {
    return m_root + QLatin1Char('/') + folderName(size) + QLatin1Char('/') + fileNameOf(uri);
}

QString ThumbnailCache::failurePathOf(const QByteArray &uri) const {
    return m_root + QLatin1Char('/') + kFailureFolder + QLatin1Char('/') + fileNameOf(uri);
}

std::optional<qint64> ThumbnailCache::mtimeOf(const QString &picture) {
    struct stat st {};
    if (::stat(QFile::encodeName(picture).constData(), &st) != 0)
        return std::nullopt;
    return qint64(st.st_mtim.tv_sec);
}

namespace {
// A thumbnail is small: anything larger is not one of the cache's.
constexpr qint64 kMaxThumbnailBytes = 16ll * 1024 * 1024;

// The tEXt chunks ahead of the image data of `png`, key to value. (Qt's reader takes a key up to
// its first colon, and every key of the standard has two.)
QHash<QByteArray, QByteArray> textsOf(const QByteArray &png) {
    QHash<QByteArray, QByteArray> texts;
    if (!png.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)))
        return texts;
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        const QByteArrayView type(png.constData() + at + 4, 4);
        if (length > quint32(png.size() - at - 12) || type == "IDAT")
            break;
        if (type == "tEXt") {
            const QByteArrayView data(png.constData() + at + 8, qsizetype(length));
            const qsizetype split = data.indexOf('\0');
            if (split > 0)
                texts.insert(data.first(split).toByteArray(), data.sliced(split + 1).toByteArray());
        }
        at += 12 + qsizetype(length);
    }
    return texts;
}

// The PNG at `path` when it speaks of this picture as it is now.
std::optional<QByteArray> describing(const QString &path, const QByteArray &uri, qint64 mtime) {
    Expected<QByteArray> png = readRegularFile(path, kMaxThumbnailBytes);
    if (!png)
        return std::nullopt;
    const QHash<QByteArray, QByteArray> texts = textsOf(*png);
    if (texts.value(kUriKey) != uri || texts.value(kMTimeKey) != QByteArray::number(mtime))
        return std::nullopt;
    return std::move(*png);
}
} // namespace

std::optional<QImage> ThumbnailCache::read(const QString &picture, qint64 mtime, Size size) const {
    const QByteArray uri = uriOf(picture);
    const std::optional<QByteArray> png = describing(pathOf(size, uri), uri, mtime);
    if (!png)
        return std::nullopt;
    QImage image = QImage::fromData(*png, "PNG");
    if (image.isNull() || image.width() > int(size) || image.height() > int(size))
        return std::nullopt;
    return image;
}

bool ThumbnailCache::failed(const QString &picture, qint64 mtime) const {
    const QByteArray uri = uriOf(picture);
    return describing(failurePathOf(uri), uri, mtime).has_value();
}

bool ThumbnailCache::write(const QString &picture, qint64 mtime, Size size, const QImage &image,
                           QSize original, QString *error) const {
    const QByteArray uri = uriOf(picture);
    QList<std::pair<QByteArray, QByteArray>> texts{{kUriKey, uri}, {kMTimeKey, QByteArray::number(mtime)}};
    if (original.isValid())
        texts << std::pair{QByteArray("Thumb::Image::Width"), QByteArray::number(original.width())}
              << std::pair{QByteArray("Thumb::Image::Height"), QByteArray::number(original.height())};
    texts << std::pair{QByteArray("Software"), QByteArray("Pelix")};
    return store(pathOf(size, uri), image, texts, error);
}

namespace {
// A PNG of `image`, without the texts that make it a thumbnail of some picture.
std::optional<QByteArray> encoded(const QImage &image, QString *error) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // A lighter zlib level than Qt's default: a third of the time to write, about the same size.
    writer.setQuality(50);
    if (!writer.write(image)) {
        setError(error, QStringLiteral("无法生成缩略图：%1").arg(writer.errorString()));
        return std::nullopt;
    }
    return png;
}
} // namespace

bool ThumbnailCache::writeFailure(const QString &picture, qint64 mtime, QString *error) const {
    // The mark is the same for every picture: encoded once.
    static const std::optional<QByteArray> mark = [] {
        QImage image(1, 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        return encoded(image, nullptr);
    }();
    if (!mark) {
        setError(error, QStringLiteral("无法生成缩略图"));
        return false;
    }
    const QByteArray uri = uriOf(picture);
    return store(failurePathOf(uri), *mark,
                 {{kUriKey, uri}, {kMTimeKey, QByteArray::number(mtime)}, {"Software", "Pelix"}}, error);
}

bool ThumbnailCache::store(const QString &path, const QImage &image,
                           const QList<std::pair<QByteArray, QByteArray>> &texts, QString *error) const {
    const std::optional<QByteArray> png = encoded(image, error);
    return png && store(path, *png, texts, error);
}

bool ThumbnailCache::store(const QString &path, QByteArray png,
                           const QList<std::pair<QByteArray, QByteArray>> &texts, QString *error) const {
    if (!insertTexts(png, texts)) {
        setError(error, QStringLiteral("无法生成缩略图"));
        return false;
    }
    // Readable and writable by its owner alone, and in place whole or not at all: a file without a
    // name until it is linked there (or renamed over whatever was there). Its folder is made the
    // first time it is missing.
    const QString folder = QFileInfo(path).path();
    WholeFile file(AT_FDCWD, QFile::encodeName(path), 0600);
    int failed = file.open();
    if (failed == ENOENT) {
        if (!makeFolder(folder, error))
            return false;
        failed = file.open();
    }
    if (!failed)
        failed = file.write(png.constData(), size_t(png.size()));
    if (!failed)
        failed = file.commit();
    if (failed) {
        setError(error, QStringLiteral("无法写入 %1：%2").arg(path, systemErrorText(failed)));
        return false;
    }
    return true;
}

Thumbnails makeThumbnails(const QByteArray &bytes, const QList<ThumbnailCache::Size> &sizes) {
    Thumbnails made;
    int largest = 0;
    for (ThumbnailCache::Size size : sizes)
        largest = std::max(largest, int(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    FittedPicture fitted = decodeFitted(reader, QSize(largest, largest));
    if (fitted.image.isNull()) {
        made.problem = fitted.problem;
        return made;
    }
    made.original = fitted.original;
    QList<ThumbnailCache::Size> order = sizes;
    std::sort(order.begin(), order.end(), std::greater<>());
    for (ThumbnailCache::Size size : order) {
        const int side = int(size);
        const QImage &from = made.images.isEmpty() ? fitted.image : made.images.last();
        made.images << (from.width() > side || from.height() > side
                            ? from.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                            : from);
    }
    return made;
}
