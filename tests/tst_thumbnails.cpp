#include <sys/stat.h>
#include <utime.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "buildconfig.h"
#include "platform/workerpool.h"
#include "tests/support/testfiles.h"
#include "thumbnails/thumbnailcache.h"
#include "thumbnails/thumbnailer.h"

using Size = ThumbnailCache::Size;

namespace {

// The folder of this program and version under fail/.
const QString failureFolder = QStringLiteral("pelix-") + QLatin1String(BuildConfig::version);

// A JPEG of `size`, in colours that say which corner is which.
QByteArray jpegOf(QSize size, int quality = 85) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkBlue);
    QPainter(&image).fillRect(QRect(QPoint(), size / 2), Qt::yellow);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

// The PNG's chunks as any PNG reader sees them: each tEXt chunk's key
// and value, and the type of every chunk in order.
struct PngChunks {
    QList<QByteArray> types;
    QHash<QByteArray, QByteArray> texts;
    bool wellFormed = false;
};
PngChunks chunksOf(const QByteArray &png) {
    PngChunks found;
    if (!png.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)))
        return found;
    qsizetype at = 8;
    while (at + 12 <= png.size()) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        const QByteArray type = png.mid(at + 4, 4);
        if (at + 12 + qsizetype(length) > png.size())
            return found;
        const QByteArray data = png.mid(at + 8, length);
        found.types << type;
        if (type == "tEXt")
            found.texts.insert(data.left(data.indexOf('\0')), data.mid(data.indexOf('\0') + 1));
        at += 12 + length;
        if (type == "IEND")
            found.wellFormed = at == png.size();
    }
    return found;
}

mode_t modeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool setMTime(const QString &path, qint64 seconds) {
    const struct utimbuf times { seconds, seconds };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

// A picture file of these bytes, last changed at `mtime`.
bool putPicture(const QString &path, const QByteArray &bytes, qint64 mtime) {
    return writeFile(path, bytes) && setMTime(path, mtime);
}

} // namespace

class TestThumbnails : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString picturePath(const QString &name) const { return m_dir.filePath(name); }

private slots:
    // A picture is known by its file:// URI, bytes a path may not hold written %XX, and its
    // thumbnail by the URI's MD5 (the first row is the standard's own example).
    void namedByTheMd5OfTheUri_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("uri");
        QTest::addColumn<QString>("name");
        QTest::newRow("the standard's example")
            << "/home/jens/photos/me.png" << QByteArray("file:///home/jens/photos/me.png")
            << "c6ee772d9e49320e97ec29a7eb5b1697.png";
        QTest::newRow("space and Chinese")
            << QStringLiteral("/tmp/CaChe/20261215165148/山间 晨雾/1.jpg")
            << QByteArray("file:///tmp/CaChe/20261215165148/%E5%B1%B1%E9%97%B4%20%E6%99%A8%E9%9B%BE/1.jpg")
            << QString();
        QTest::newRow("reserved and kept")
            << "/a/x;y#z?w%v[1]{2}^`|\\\"<>/!$&'()*+,:=@~-_.jpg"
            << QByteArray(
                   "file:///a/x%3By%23z%3Fw%25v%5B1%5D%7B2%7D%5E%60%7C%5C%22%3C%3E/!$&'()*+,:=@~-_.jpg")
            << QString();
        QTest::newRow("cleaned") << "/a//b/./c.jpg" << QByteArray("file:///a/b/c.jpg") << QString();
    }
    void namedByTheMd5OfTheUri() {
        QFETCH(QString, path);
        QFETCH(QByteArray, uri);
        QFETCH(QString, name);
        QCOMPARE(ThumbnailCache::uriOf(path), uri);
        if (name.isEmpty())
            name = QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex() + ".png";
        QCOMPARE(ThumbnailCache::fileNameOf(uri), name);
        const ThumbnailCache cache("/c/thumbnails");
        QCOMPARE(cache.pathOf(Size::Normal, uri), "/c/thumbnails/normal/" + name);
        QCOMPARE(cache.pathOf(Size::Large, uri), "/c/thumbnails/large/" + name);
        QCOMPARE(cache.failurePathOf(uri), "/c/thumbnails/fail/" + failureFolder + "/" + name);
    }

    // The user's cache follows XDG_CACHE_HOME, and a preview cell of a given size is served by the
    // smallest size that covers it.
    void whereAndWhichSize() {
        const QByteArray before = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", "/x/cache");
        QCOMPARE(ThumbnailCache::userRoot(), QStringLiteral("/x/cache/thumbnails"));
        qputenv("XDG_CACHE_HOME", "relative/cache");
        QCOMPARE(ThumbnailCache::userRoot(), QDir::homePath() + "/.cache/thumbnails");
        qputenv("XDG_CACHE_HOME", before);
        QCOMPARE(ThumbnailCache::sizeCovering(100), Size::Normal);
        QCOMPARE(ThumbnailCache::sizeCovering(128), Size::Normal);
        QCOMPARE(ThumbnailCache::sizeCovering(160), Size::Large);
        QCOMPARE(ThumbnailCache::sizeCovering(320), Size::XLarge);
        QCOMPARE(ThumbnailCache::sizeCovering(4000), Size::XXLarge);
    }

    // Both sizes of a photograph, each a PNG no larger than its size in its own 0700 folder,
    // 0600, with the picture's URI and modification time in tEXt chunks ahead of the image, and no
    // temporary file left beside it; read back, each is the picture's.
    void writtenAsTheStandardSays() {
        const QString root = m_dir.filePath("written/thumbnails");
        const ThumbnailCache cache(root);
        const QString picture = picturePath("photo 1.jpg");
        QVERIFY(putPicture(picture, jpegOf({1920, 1080}), 1700000000));
        Thumbnailer::Counts counts;
        QVERIFY(Thumbnailer::thumbnail(cache, {Size::Normal, Size::Large}, picture, counts));
        QCOMPARE(counts.made, 1);

        const QByteArray uri = ThumbnailCache::uriOf(picture);
        for (const auto &[size, folder, expected] : {std::tuple{Size::Normal, "normal", QSize(128, 72)},
                                                     std::tuple{Size::Large, "large", QSize(256, 144)}}) {
            const QString path = root + "/" + folder + "/" + ThumbnailCache::fileNameOf(uri);
            QCOMPARE(modeOf(root), mode_t(0700));
            QCOMPARE(modeOf(root + "/" + folder), mode_t(0700));
            QCOMPARE(modeOf(path), mode_t(0600));
            QCOMPARE(QDir(root + "/" + folder).entryList(QDir::Files | QDir::Hidden),
                     QStringList{QFileInfo(path).fileName()});
            const PngChunks chunks = chunksOf(readFile(path));
            QVERIFY(chunks.wellFormed);
            QCOMPARE(chunks.texts.value("Thumb::URI"), uri);
            QCOMPARE(chunks.texts.value("Thumb::MTime"), QByteArray("1700000000"));
            QCOMPARE(chunks.texts.value("Thumb::Image::Width"), QByteArray("1920"));
            QCOMPARE(chunks.texts.value("Thumb::Image::Height"), QByteArray("1080"));
            QVERIFY(chunks.types.indexOf("tEXt") < chunks.types.indexOf("IDAT"));
            const QImage png(path, "PNG");
            QCOMPARE(png.size(), expected);
            // The yellow quarter is still top left.
            QCOMPARE(QColor(png.pixel(2, 2)).hue() / 10, QColor(Qt::yellow).hue() / 10);
            const std::optional<QImage> read = cache.read(picture, 1700000000, size);
            QVERIFY(read);
            QCOMPARE(read->size(), expected);
        }
    }

    // A thumbnail is valid only for its picture as it is now: changed since (another
    // modification time), or made for another file (another URI in it), it is not used, and
    // thumbnailing again replaces it in place.
    void staleReplaced() {
        const QString root = m_dir.filePath("stale/thumbnails");
        const ThumbnailCache cache(root);
        const QString picture = picturePath("stale.jpg");
        QVERIFY(putPicture(picture, jpegOf({400, 400}), 1600000000));
        Thumbnailer::Counts counts;
        QVERIFY(Thumbnailer::thumbnail(cache, {Size::Normal}, picture, counts));
        QVERIFY(!Thumbnailer::thumbnail(cache, {Size::Normal}, picture, counts));
        QCOMPARE(counts.made, 1);
        QCOMPARE(counts.fresh, 1);
        QVERIFY(cache.read(picture, 1600000000, Size::Normal));
        QVERIFY(!cache.read(picture, 1600000001, Size::Normal));
        QVERIFY(!cache.read(picture, 1600000000, Size::Large));

        QVERIFY(putPicture(picture, jpegOf({300, 100}), 1600000500));
        QVERIFY(!cache.read(picture, 1600000500, Size::Normal));
        QVERIFY(Thumbnailer::thumbnail(cache, {Size::Normal}, picture, counts));
        QCOMPARE(counts.made, 2);
        const std::optional<QImage> now = cache.read(picture, 1600000500, Size::Normal);
        QVERIFY(now);
        QCOMPARE(now->width(), 128);
        QVERIFY(now->height() == 42 || now->height() == 43);
        QCOMPARE(QDir(root + "/normal").entryList(QDir::Files | QDir::Hidden).size(), 1);

        // Another picture's thumbnail under this name is not this picture's.
        const QString other = picturePath("other.jpg");
        QVERIFY(putPicture(other, jpegOf({50, 50}), 1600000500));
        QVERIFY(Thumbnailer::thumbnail(cache, {Size::Normal}, other, counts));
        const QString mine = cache.pathOf(Size::Normal, ThumbnailCache::uriOf(picture));
        QVERIFY(QFile::remove(mine));
        QVERIFY(QFile::copy(cache.pathOf(Size::Normal, ThumbnailCache::uriOf(other)), mine));
        QVERIFY(!cache.read(picture, 1600000500, Size::Normal));
    }

    // A picture smaller than a size is kept at its own size, never enlarged.
    void smallPictureNotEnlarged() {
        const ThumbnailCache cache(m_dir.filePath("small/thumbnails"));
        const QString picture = picturePath("small.jpg");
        QVERIFY(writeFile(picture, jpegOf({100, 50})));
        Thumbnailer::Counts counts;
        QVERIFY(Thumbnailer::thumbnail(cache, {Size::Normal, Size::Large}, picture, counts));
        const qint64 mtime = *ThumbnailCache::mtimeOf(picture);
        QCOMPARE(cache.read(picture, mtime, Size::Normal)->size(), QSize(100, 50));
        QCOMPARE(cache.read(picture, mtime, Size::Large)->size(), QSize(100, 50));
    }

    // What cannot be thumbnailed is noted under fail/pelix-<version>/ with its URI and time, and is not
    // tried again until it changes.
    void failureNoted() {
        const QString root = m_dir.filePath("fail/thumbnails");
        const ThumbnailCache cache(root);
        const QString picture = picturePath("page.jpg");
        QVERIFY(putPicture(picture, "<html>not allowed</html>", 1650000000));
        Thumbnailer::Counts counts;
        QVERIFY(Thumbnailer::thumbnail(cache, {Size::Normal, Size::Large}, picture, counts));
        QCOMPARE(counts.failed, 1);
        const QString mark = cache.failurePathOf(ThumbnailCache::uriOf(picture));
        QVERIFY(mark.startsWith(root + "/fail/" + failureFolder + "/"));
        QCOMPARE(modeOf(mark), mode_t(0600));
        QCOMPARE(modeOf(root + "/fail/" + failureFolder), mode_t(0700));
        const PngChunks chunks = chunksOf(readFile(mark));
        QCOMPARE(chunks.texts.value("Thumb::URI"), ThumbnailCache::uriOf(picture));
        QCOMPARE(chunks.texts.value("Thumb::MTime"), QByteArray("1650000000"));
        QVERIFY(cache.failed(picture, 1650000000));
        QVERIFY(!QDir(root + "/normal").exists());

        QVERIFY(!Thumbnailer::thumbnail(cache, {Size::Normal}, picture, counts));
        QCOMPARE(counts.failed, 1);
        QVERIFY(putPicture(picture, jpegOf({200, 200}), 1650000100));
        QVERIFY(!cache.failed(picture, 1650000100));
        QVERIFY(Thumbnailer::thumbnail(cache, {Size::Normal}, picture, counts));
        QCOMPARE(counts.made, 1);
    }

    // The lane takes pictures from any thread and works through them in the background; a full
    // queue turns the rest away rather than grow.
    void laneWorksThroughItsQueue() {
        const QString root = m_dir.filePath("lane/thumbnails");
        QStringList pictures;
        for (int i = 0; i < 6; ++i) {
            pictures << picturePath(QStringLiteral("lane%1.jpg").arg(i));
            QVERIFY(writeFile(pictures.last(), jpegOf({640 + i, 480})));
        }
        WorkerPool pool;
        {
            Thumbnailer thumbnailer(pool, ThumbnailCache(root), {Size::Large});
            for (const QString &p : pictures)
                thumbnailer.add(p);
            QTRY_VERIFY_WITH_TIMEOUT(thumbnailer.idle(), 30000);
            QCOMPARE(thumbnailer.counts().made, 6);
            QCOMPARE(QDir(root + "/large").entryList(QDir::Files).size(), 6);
        }
        {
            Thumbnailer bounded(pool, ThumbnailCache(m_dir.filePath("bounded/thumbnails")), {Size::Large}, 1);
            for (int round = 0; round < 20; ++round)
                for (const QString &p : pictures)
                    bounded.add(p);
            QTRY_VERIFY_WITH_TIMEOUT(bounded.idle(), 30000);
            const Thumbnailer::Counts counts = bounded.counts();
            QVERIFY(counts.dropped > 0);
            QCOMPARE(counts.made + counts.fresh + counts.dropped, 120);
        }
    }
};

QTEST_GUILESS_MAIN(TestThumbnails)
#include "tst_thumbnails.moc"
