// Damaged input never brings the program down: catalogues cut short, overwritten or not files at
// all give an error naming the file, and what the fuzzers found stays fixed.
#include <poll.h>
#include <sys/inotify.h>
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
#include <QtEndian>

#include "catalogue/catalogue.h"
#include "catalogue/catalogueindex.h"
#include "download/galleryfoldernamer.h"
#include "platform/foldertree.h"
#include "platform/jettable.h"
#include "platform/jettableprocess.h"
#include "record/cachelayout.h"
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

static QByteArray le32(quint32 value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

static quint32 le32At(const QByteArray &file, int at) {
    return at >= 0 && at + 4 <= file.size() ? qFromLittleEndian<quint32>(file.constData() + at) : 0;
}

// Where the row a page-and-row pointer names starts in the file (Jet 4: the row table follows
// the row count at offset 12 of a data page).
static int rowStart(const QByteArray &file, quint32 pageRow) {
    const int page = int(pageRow >> 8), entry = page * kPage + 14 + 2 * int(pageRow & 0xff);
    if (entry + 2 > file.size())
        return -1;
    return page * kPage + (qFromLittleEndian<quint16>(file.constData() + entry) & 0x1fff);
}

// Where a row on a data page ends: where the one before it starts, or at the end of the page.
static int rowEnd(const QByteArray &file, quint32 pageRow) {
    return (pageRow & 0xff) == 0 ? int(pageRow >> 8) * kPage + kPage : rowStart(file, pageRow - 1);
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

    // Memo values out of their row: a chain over several pages, one row elsewhere, the row
    // itself. Whatever is wrong with them, the reader says so rather than hand back a shorter
    // value, loop for ever or read outside the file.
    void damagedMemo_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("intact");

        // The over-30,000-character address: a chain starting with the compression mark.
        const QByteArray longmemo = readFile(fixture("catalogue-longmemo.mdb"));
        const int firstData = int(longmemo.indexOf("\xff\xfehttp://127.0.0.1:18734/long/"));
        QVERIFY(firstData > 0);
        const quint32 first = quint32(firstData / kPage) << 8; // the only row of its page
        QVERIFY(rowStart(longmemo, first) == firstData - 4);
        std::vector<quint32> chain{first};
        while (const quint32 next = le32At(longmemo, rowStart(longmemo, chain.back())))
            chain.push_back(next);
        QVERIFY(chain.size() > 4);
        quint32 declared = 0;
        for (const quint32 piece : chain)
            declared += quint32(rowEnd(longmemo, piece) - rowStart(longmemo, piece) - 4);
        QCOMPARE(declared, 30036u); // the mark and 30,034 one-byte characters
        // The memo's field in its row: the length it declares, then where the chain starts.
        const int field = int(longmemo.indexOf(le32(declared) + le32(first)));
        QVERIFY(field > 0);
        auto pointerOf = [&](size_t piece) { return rowStart(longmemo, chain[piece]); };
        auto rowTableEntry = [&](quint32 pageRow) {
            return int(pageRow >> 8) * kPage + 14 + 2 * int(pageRow & 0xff);
        };

        QTest::newRow("chain intact") << longmemo << true;
        QTest::newRow("chain loops back to its start")
            << patched(longmemo, pointerOf(2), le32(first)) << false;
        QTest::newRow("chain loops on one piece") << patched(longmemo, pointerOf(1), le32(chain[1])) << false;
        QTest::newRow("chain points past the end of the file")
            << patched(longmemo, pointerOf(0), le32(0x7fff00)) << false;
        QTest::newRow("chain points to a row its page lacks")
            << patched(longmemo, pointerOf(0), le32(chain[1] | 3)) << false;
        QTest::newRow("chain points to a page of another kind")
            << patched(longmemo, pointerOf(0), le32(2 << 8)) << false;
        QTest::newRow("chain points to a deleted row")
            << patched(longmemo, rowTableEntry(chain[1]) + 1,
                       QByteArray(1, char(longmemo[rowTableEntry(chain[1]) + 1] | 0x40)))
            << false;
        QTest::newRow("chain ends early") << patched(longmemo, pointerOf(chain.size() - 2), le32(0)) << false;
        QTest::newRow("last piece longer than declared")
            << patched(longmemo, field, le32(declared - 1)) << false;
        QTest::newRow("chain shorter than declared") << patched(longmemo, field, le32(declared + 1)) << false;
        QTest::newRow("declared longer than the file") << patched(longmemo, field, le32(0xffffff)) << false;
        QTest::newRow("memo of no known kind") << patched(longmemo, field + 3, "\x20") << false;

        // A short compressed address stored in the row itself.
        const int inlineData = int(longmemo.indexOf("\xff\xfehttp://127.0.0.1:18734/cjk/1.jpg"));
        QVERIFY(inlineData > 0 && longmemo[inlineData - 9] == '\x80');
        const quint32 inlineHeader = le32At(longmemo, inlineData - 12);
        QTest::newRow("in-row memo longer than declared")
            << patched(longmemo, inlineData - 12, le32(inlineHeader - 1)) << false;
        QTest::newRow("in-row memo shorter than declared")
            << patched(longmemo, inlineData - 12, le32(inlineHeader + 1)) << false;

        // catalogue-edge keeps its addresses alone in rows of another page.
        const QByteArray edge = readFile(fixture("catalogue-edge.mdb"));
        const QString url = QStringLiteral("http://127.0.0.1:18734/spring/1.jpg");
        const int oneRowData =
            int(edge.indexOf(QByteArray(reinterpret_cast<const char *>(url.utf16()), url.size() * 2)));
        QVERIFY(oneRowData > 0);
        quint32 oneRow = quint32(oneRowData / kPage) << 8;
        while ((oneRow & 0xff) < 0xff && rowStart(edge, oneRow) != oneRowData)
            ++oneRow;
        QCOMPARE(rowEnd(edge, oneRow) - rowStart(edge, oneRow), int(url.size() * 2));
        const quint32 oneRowHeader = 0x40000000 | quint32(url.size() * 2); // flag: alone in a row
        const int oneRowField = int(edge.indexOf(le32(oneRowHeader) + le32(oneRow)));
        QVERIFY(oneRowField > 0);
        QTest::newRow("one-row memo longer than declared")
            << patched(edge, oneRowField, le32(oneRowHeader - 2)) << false;
        QTest::newRow("one-row memo shorter than declared")
            << patched(edge, oneRowField, le32(oneRowHeader + 2)) << false;
        QTest::newRow("one-row memo points past the end of the file")
            << patched(edge, oneRowField + 4, le32(0x7fff00)) << false;
    }
    void damagedMemo() {
        QFETCH(QByteArray, content);
        QFETCH(bool, intact);
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        QVERIFY(writeFile(path, content));

        // Every column, in this process.
        std::vector<qsizetype> lengths;
        try {
            JetTableReader::openBuffer(content)->readRows(
                "pelix_data", {"pxid", "pxtitle", "pxallnum", "pximg", "pxnote"},
                [&](const JetValue *values) {
                    lengths.push_back(values[3].isNull ? -1 : values[3].text->size());
                });
            QVERIFY2(intact, "a damaged memo was read without a word");
        } catch (const JetError &e) {
            QVERIFY2(!intact, qPrintable(e.message()));
            QCOMPARE(e.kind(), JetError::Kind::Damaged);
            QVERIFY2(e.message().contains("pximg"), qPrintable(e.message()));
        }
        if (intact)
            QCOMPARE(lengths, (std::vector<qsizetype>{30034, 32, 30}));

        // As the program reads it, through the reader process.
        Catalogue db(path);
        const auto error = errorOf(db);
        QCOMPARE(bool(error), !intact);
        if (error)
            QVERIFY2(error->contains(path) && error->contains(QStringLiteral("已损坏")), qPrintable(*error));
        else {
            const auto urls = db.index()->picturesOfGallery(QStringLiteral("长链接"));
            QCOMPARE(urls.size(), size_t(1));
            QCOMPARE(urls.front()->size(), 30034);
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

    // Another program cuts the catalogue short while the reader has it mapped, so the pages past
    // the new end are gone under it: the program gets an error naming the file and saying what
    // happened, not a reader killed by SIGBUS.
    void catalogueCutShortWhileRead() {
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        QVERIFY(writeFile(path, readFile(fixture("catalogue-edge.mdb"))));
        Catalogue db(path);
        // Before the second row, only the first page left.
        qputenv("PELIX_TEST_READER_SHRINK_AT", "1:4096");
        const auto error = errorOf(db);
        qunsetenv("PELIX_TEST_READER_SHRINK_AT");
        QVERIFY2(error, "the index was built from a file cut short");
        QCOMPARE(*error,
                 QStringLiteral("数据库文件 %1 已损坏：读取时文件变短了（可能正在被改写）").arg(path));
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
        // The swap follows the deletions as the kernel reports them: polling the listing, a thread
        // on a busy machine could look again only once the clearing was over.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        QVERIFY(watch >= 0 && ::inotify_add_watch(watch, gallery.constData(), IN_DELETE) >= 0);
        bool swapped = false;
        std::thread swapper([&] {
            // A tenth of the way through, the folder becomes a link to the outside one.
            alignas(inotify_event) char events[64 * 1024];
            for (int deleted = 0; deleted < kFiles / 10;) {
                // A clearing that stopped early must fail the test, not hang it.
                pollfd ready{watch, POLLIN, 0};
                if (::poll(&ready, 1, 60000) <= 0)
                    return;
                const ssize_t n = ::read(watch, events, sizeof events);
                if (n <= 0)
                    return;
                for (const char *p = events; p < events + n;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(p);
                    deleted += (event->mask & IN_DELETE) ? 1 : 0;
                    p += sizeof(inotify_event) + event->len;
                }
            }
            swapped = ::rename(gallery.constData(), moved.constData()) == 0 &&
                      ::symlink(target.constData(), gallery.constData()) == 0;
        });
        const QStringList failures = FolderTree::clearContents(cache.path());
        swapper.join();
        ::close(watch);
        QVERIFY(swapped);
        QCOMPARE(entries(target), kFiles);
        QVERIFY(!QFileInfo::exists(cache.filePath("run/g.moved/0.jpg"))); // the real folder was cleared
        // The link where the folder was is removed or reported, never followed.
        QVERIFY2(!QFileInfo(cache.filePath("run/g")).isSymLink() || !failures.isEmpty(),
                 qPrintable(failures.join('\n')));
    }

    // A stop request ends the clearing between two entries, leaving the rest whole.
    void clearingStopsWhenAsked() {
        constexpr int kFiles = 300;
        QTemporaryDir cache;
        QVERIFY(QDir().mkpath(cache.filePath("run/g")));
        for (int i = 0; i < kFiles; ++i)
            QVERIFY(writeFile(cache.filePath(QStringLiteral("run/g/%1.jpg").arg(i))));
        std::stop_source stopped;
        stopped.request_stop();
        QCOMPARE(FolderTree::clearContents(cache.path(), stopped.get_token()), QStringList());
        QCOMPARE(QDir(cache.filePath("run/g")).entryList(QDir::Files).size(), kFiles);

        // Not stopped, it clears everything.
        QCOMPARE(FolderTree::clearContents(cache.path(), std::stop_source().get_token()), QStringList());
        QCOMPARE(QDir(cache.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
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
