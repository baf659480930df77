// Damaged input never brings the program down: catalogues cut short, overwritten or not files at
// all give an error naming the file, and what the fuzzers found stays fixed.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include "catalogue/catalogue.h"
#include "catalogue/catalogueindex.h"
#include "download/cachelayout.h"
#include "download/galleryfoldernamer.h"
#include "platform/foldertree.h"
#include "platform/jettable.h"
#include "platform/jettableprocess.h"
#include "tests/support/galleryreference.h"
#include "tests/support/testfiles.h"

constexpr int kPage = 4096;          // Jet 4
constexpr int kEdgeRows = 36;        // rows of catalogue-edge.mdb
constexpr int kUsageMapPointer = 55; // in a Jet 4 table definition page
constexpr int kDeclaredRows = 16;

// The definition page of the table that has a column of this name (stored as UTF-16LE).
static int definitionPageOf(const QByteArray &file, const QString &column) {
    const QByteArray name(reinterpret_cast<const char *>(column.utf16()), column.size() * 2);
    for (int page = 1; (page + 1) * kPage <= file.size(); ++page)
        if (file[page * kPage] == 0x02 && file.mid(page * kPage, kPage).contains(name))
            return page;
    return -1;
}

static QByteArray patched(QByteArray file, int at, const QByteArray &bytes) {
    file.replace(at, bytes.size(), bytes);
    return file;
}

// The index a catalogue gives, or the JetError it throws; the message must name the file.
static std::optional<QString> errorOf(Catalogue &db) {
    try {
        const auto index = db.index();
        const auto galleries = index->searchGalleries(QString());
        for (const GalleryEntry &g : galleries)
            index->picturesOfGallery(g.title);
        return std::nullopt;
    } catch (const JetError &e) {
        return e.message();
    }
}

class TestRobustness : public QObject {
    Q_OBJECT

private slots:
    void damagedCatalogue_data() {
        const QByteArray edge = readFile(fixture("catalogue-edge.mdb"));
        QVERIFY(edge.size() > 20 * kPage && edge.size() % kPage == 0);
        const int table = definitionPageOf(edge, "pxtitle");
        QVERIFY(table > 2);

        // `rows` is what a catalogue that still reads must give; -1 when it must fail.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("rows");
        QTest::newRow("zero-length") << QByteArray() << -1;
        QTest::newRow("less than a page") << edge.left(kPage - 1) << -1;
        QTest::newRow("only the header page") << edge.left(kPage) << -1;
        QTest::newRow("cut in the system tables") << edge.left(8 * kPage) << -1;
        QTest::newRow("cut after the table definition") << edge.left((table + 1) * kPage) << -1;
        // libmdb skips pages past the end silently: these read as an empty table unless checked.
        QTest::newRow("last page missing") << edge.left(edge.size() - kPage) << -1;
        QTest::newRow("last two pages missing") << edge.left(edge.size() - 2 * kPage) << -1;
        QTest::newRow("one byte short") << edge.left(edge.size() - 1) << -1;
        QTest::newRow("a byte appended") << edge + '\0' << -1;
        // A usage map pointer naming a row its page does not have: libmdb walks garbage as the
        // list of pages and crashes, in the catalogue's own definition and in the table's.
        QTest::newRow("catalogue usage map row out of range")
            << patched(edge, 2 * kPage + kUsageMapPointer, "\xff") << -1;
        QTest::newRow("table usage map row out of range")
            << patched(edge, table * kPage + kUsageMapPointer, "\x7f") << -1;
        QTest::newRow("table usage map on a page past the end")
            << patched(edge, table * kPage + kUsageMapPointer + 1, "\xff\xff\x00") << -1;
        // Found by fuzzing: the reader reserved room for the rows the definition declares.
        QTest::newRow("four billion rows declared")
            << patched(edge, table * kPage + kDeclaredRows, QByteArray("\xf0\xff\xff\xff", 4)) << kEdgeRows;
        QTest::newRow("intact") << edge << kEdgeRows;
    }
    void damagedCatalogue() {
        QFETCH(QByteArray, content);
        QFETCH(int, rows);
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        QVERIFY(writeFile(path, content));

        // In this process, through the checks our reader makes before libmdb goes further.
        try {
            auto reader = JetTableReader::openBuffer(content);
            const auto index = indexReadHere(*reader);
            QCOMPARE(int(index->rowCount()), rows);
        } catch (const JetError &) {
            QCOMPARE(rows, -1);
        }

        // As the program reads it.
        Catalogue db(path);
        const auto error = errorOf(db);
        if (rows < 0) {
            QVERIFY(error);
            QVERIFY2(error->contains(path), qPrintable(*error));
        } else {
            QVERIFY2(!error, qPrintable(error.value_or(QString())));
            QCOMPARE(int(db.index()->rowCount()), rows);
        }
    }

    void directoryNamedLikeTheCatalogue() {
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        QVERIFY(QDir().mkpath(path));
        Catalogue db(path);
        const auto error = errorOf(db);
        QVERIFY(error);
        QVERIFY2(error->contains(path), qPrintable(*error));
    }

    // Bytes overwritten at random places (a fixed seed, so the same set every run): whatever
    // libmdb makes of them, the program gets an index or an error naming the file.
    void overwrittenBytes() {
        const QByteArray edge = readFile(fixture("catalogue-edge.mdb"));
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        std::mt19937 random(20240601);
        int failed = 0;
        for (int variant = 0; variant < 150; ++variant) {
            QByteArray bytes = edge;
            const int changes = 1 + int(random() % 16);
            for (int k = 0; k < changes; ++k) {
                // Half the changes go to the first pages, where the structure is.
                const int range = random() % 2 ? 8 * kPage : int(bytes.size());
                bytes[int(random() % unsigned(range))] = char(random() % 256);
            }
            QVERIFY(writeFile(path, bytes));
            Catalogue db(path);
            if (const auto error = errorOf(db)) {
                ++failed;
                QVERIFY2(error->contains(path), qPrintable(*error));
            }
        }
        QVERIFY2(failed > 0, "no variant was damaged enough to fail: the set exercises nothing");
    }

    // However libmdb dies while reading, the program gets an error naming the file.
    void readerDyingMidTable_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("segmentation fault") << SIGSEGV;
        QTest::newRow("abort") << SIGABRT;
        QTest::newRow("killed") << SIGKILL;
    }
    void readerDyingMidTable() {
        QFETCH(int, signal);
        const QString path = fixture("catalogue-edge.mdb");
        Catalogue db(path);
        // Row 10: rows are already flowing to the parent.
        qputenv("PELIX_TEST_READER_RAISE_AT", QByteArray::number(10) + ':' + QByteArray::number(signal));
        const auto error = errorOf(db);
        qunsetenv("PELIX_TEST_READER_RAISE_AT");
        QVERIFY2(error, "the index was built although its reader died");
        QVERIFY2(error->contains(path) && error->contains(QStringLiteral("已损坏")), qPrintable(*error));

        // The next question reads the file again, and this time nothing interferes.
        QCOMPARE(db.index()->rowCount(), size_t(36));
    }

    // A folder of the cache is swapped for a link to another folder while its pictures are being
    // deleted, with files of the same names over there: none of those is touched. (Going by path,
    // every name deleted after the swap would be deleted through the link.)
    void clearingNeverFollowsALinkSwappedIn() {
        constexpr int kFiles = 10000;
        QTemporaryDir outside, cache;
        QVERIFY(QDir().mkpath(cache.filePath("run/g")));
        for (int i = 0; i < kFiles; ++i) {
            const QString name = QStringLiteral("%1.jpg").arg(i);
            QVERIFY(writeFile(outside.filePath(name)));
            QVERIFY(writeFile(cache.filePath("run/g/" + name)));
        }
        const QByteArray gallery = QFile::encodeName(cache.filePath("run/g"));
        const QByteArray moved = QFile::encodeName(cache.filePath("run/g.moved"));
        const QByteArray target = QFile::encodeName(outside.path());
        auto entries = [](const QByteArray &folder) {
            return QDir(QFile::decodeName(folder)).entryList(QDir::Files).size();
        };
        bool swapped = false;
        std::thread swapper([&] {
            // A quarter of the way through, the folder becomes a link to the outside one.
            while (entries(gallery) > kFiles * 3 / 4)
                std::this_thread::yield();
            swapped = ::rename(gallery.constData(), moved.constData()) == 0 &&
                      ::symlink(target.constData(), gallery.constData()) == 0;
        });
        const QStringList failures = FolderTree::clearContents(cache.path());
        swapper.join();
        QVERIFY(swapped);
        QCOMPARE(entries(target), kFiles);
        QVERIFY(!QFileInfo::exists(cache.filePath("run/g.moved/0.jpg"))); // the real folder was cleared
        // The link where the folder was is removed or reported, never followed.
        QVERIFY2(!QFileInfo(cache.filePath("run/g")).isSymLink() || !failures.isEmpty(),
                 qPrintable(failures.join('\n')));
    }

    // Found by fuzzing: a lone surrogate in a title made a folder name that changes on its way
    // through UTF-8, so the folder on disk was not the one named.
    void folderNamesSurviveUtf8_data() {
        QTest::addColumn<QStringList>("titles");
        const QString high(QChar(0xd800)), low(QChar(0xdc00)), replacement(QChar::ReplacementCharacter);
        QTest::newRow("lone high surrogate") << QStringList{high};
        QTest::newRow("lone low surrogate, then text") << QStringList{low + "春"};
        QTest::newRow("reversed pair") << QStringList{low + high};
        QTest::newRow("lone surrogates and what they become")
            << QStringList{high, replacement, "?", low, high + low + high};
        QTest::newRow("cut inside the limit") << QStringList{QString(84, QChar(u'长')) + high + "x"};
    }
    void folderNamesSurviveUtf8() {
        QFETCH(QStringList, titles);
        GalleryFolderNamer namer;
        QSet<QByteArray> folders;
        for (const QString &title : titles) {
            const QString folder = namer.folderFor(title);
            const QByteArray bytes = folder.toUtf8();
            QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
            const QString back = strict(bytes);
            QVERIFY(!strict.hasError());
            QCOMPARE(back, folder);
            QVERIFY(bytes.size() <= kMaxFolderNameBytes);
            QVERIFY2(!folders.contains(bytes), qPrintable(folder));
            folders.insert(bytes);
        }
    }
};

QTEST_GUILESS_MAIN(TestRobustness)
#include "tst_robustness.moc"
