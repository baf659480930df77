#include <sys/stat.h>

#include <algorithm>

#include <QTemporaryDir>
#include <QTest>

#include "catalogue/catalogue.h"
#include "catalogue/catalogueindex.h"
#include "catalogue/galleryrules.h"
#include "platform/jettable.h"
#include "platform/jettext.h"
#include "tests/support/fixturetable.h"
#include "tests/support/galleryreference.h"
#include "tests/support/testfiles.h"

using Entries = std::vector<GalleryEntry>;

static std::shared_ptr<const CatalogueIndex> indexOf(const QString &path) {
    auto reader = JetTableReader::openFile(path);
    return indexReadHere(*reader);
}

// What the database's own queries give, worked out from the fixture's listing.
static Entries expectedSearchRows(const FixtureTable &t, const QString &keyword) {
    const int id = t.column("pxid"), title = t.column("pxtitle"), count = t.column("pxallnum");
    std::vector<const std::vector<std::optional<QString>> *> rows;
    for (const auto &row : t.rows)
        if (row[size_t(title)] && row[size_t(title)]->contains(keyword, Qt::CaseInsensitive))
            rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(), [&](auto *a, auto *b) {
        return (*a)[size_t(id)]->toLongLong() > (*b)[size_t(id)]->toLongLong();
    });
    Entries out;
    for (auto *row : rows)
        out.push_back({*(*row)[size_t(title)], (*row)[size_t(count)]});
    return out;
}

static std::vector<std::optional<QString>> expectedPictures(const FixtureTable &t, const QString &title) {
    std::vector<std::optional<QString>> urls;
    for (const auto &row : t.rows)
        if (row[size_t(t.column("pxtitle"))] == title)
            urls.push_back(row[size_t(t.column("pximg"))]);
    return urls;
}

// Whole values are too long to print: their lengths and where they part say more.
static QString howTheyDiffer(const std::optional<QString> &got, const std::optional<QString> &expected) {
    if (!got || !expected)
        return got ? "text, expected NULL" : "NULL, expected text";
    const auto from = std::mismatch(got->begin(), got->end(), expected->begin(), expected->end()).first;
    return QStringLiteral("%1 characters, expected %2, differing from %3 on")
        .arg(QString::number(got->size()), QString::number(expected->size()),
             QString::number(from - got->begin()));
}

static QStringList titlesOf(const Entries &entries) {
    QStringList titles;
    for (const auto &e : entries)
        titles << e.title;
    return titles;
}

class TestCatalogue : public QObject {
    Q_OBJECT

private slots:
    void readsFixturesExactly_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("awkward rows, memo URLs") << "catalogue-edge";
        QTest::newRow("other letter case and column order") << "catalogue-upper";
        QTest::newRow("demo") << "catalogue-demo";
        QTest::newRow("no rows") << "catalogue-empty";
        QTest::newRow("unicode compression") << "catalogue-compressed";
        QTest::newRow("memos over several pages") << "catalogue-longmemo";
    }
    void readsFixturesExactly() {
        QFETCH(QString, name);
        const FixtureTable table = FixtureTable::load(fixture(name + ".tsv"));
        QVERIFY(!table.columns.isEmpty());
        const QString mdb = name == "catalogue-demo" ? demoCatalogue() : fixture(name + ".mdb");
        const auto index = indexOf(mdb);
        QCOMPARE(index->rowCount(), table.rows.size());

        QCOMPARE(index->searchGalleries(QString()), dedupeEntries(expectedSearchRows(table, QString())));

        QSet<QString> titles;
        for (const auto &row : table.rows)
            if (const auto &t = row[size_t(table.column("pxtitle"))])
                titles.insert(*t);
        for (const QString &title : titles)
            QCOMPARE(index->picturesOfGallery(title), expectedPictures(table, title));

        // Every cell of every row straight from the reader, NULL apart from the empty text.
        std::vector<std::vector<std::optional<QString>>> read;
        JetTableReader::openFile(mdb)->readRows(table.table, table.columns, [&](const JetValue *values) {
            auto &row = read.emplace_back();
            for (qsizetype c = 0; c < table.columns.size(); ++c)
                row.push_back(values[c].isNull ? std::nullopt : std::optional<QString>(*values[c].text));
        });
        QCOMPARE(read.size(), table.rows.size());
        for (size_t r = 0; r < read.size(); ++r)
            for (size_t c = 0; c < read[r].size(); ++c) {
                const auto &got = read[r][c], &expected = table.rows[r].at(c);
                QVERIFY2(got == expected, qPrintable(QStringLiteral("row %1, %2: %3")
                                                         .arg(QString::number(r), table.columns[qsizetype(c)],
                                                              howTheyDiffer(got, expected))));
            }
    }

    // Text as the file stores it, in the shapes the fixtures leave out. Bytes that end inside a
    // character end the text with U+FFFD: marked, never cut short silently.
    void decodesStoredText_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        const QByteArray mark("\xff\xfe");
        const QChar bad = QChar::ReplacementCharacter;
        QTest::newRow("UTF-16LE") << QByteArray("a\0\x2d\x4e", 4) << QStringLiteral("a中");
        QTest::newRow("UTF-16LE, nothing") << QByteArray() << QString();
        QTest::newRow("UTF-16LE, odd length") << QByteArray("a\0b", 3) << QString(QStringLiteral("a") + bad);
        QTest::newRow("compressed, nothing") << mark << QString();
        QTest::newRow("compressed Latin-1") << mark + "Caf\xe9" << QStringLiteral("Café");
        QTest::newRow("mixed runs") << mark + QByteArray("a\0\x2d\x4e\0b", 6) << QStringLiteral("a中b");
        // An odd number of one-byte characters puts the two-byte run at an odd offset.
        QTest::newRow("odd-length run first")
            << mark + QByteArray("abc\0\x2d\x4e\x87\x65", 8) << QStringLiteral("abc中文");
        QTest::newRow("switch byte at the end") << mark + QByteArray("a\0", 2) << QStringLiteral("a");
        QTest::newRow("two-byte run, switch byte at the end")
            << mark + QByteArray("\0\x2d\x4e\0", 4) << QStringLiteral("中");
        QTest::newRow("switch straight back") << mark + QByteArray("a\0\0b", 4) << QStringLiteral("ab");
        QTest::newRow("beyond the basic plane")
            << mark + QByteArray("\0\x3d\xd8\x31\xdc", 5) << QStringLiteral("🐱");
        QTest::newRow("two-byte run ends inside a character")
            << mark + QByteArray("\0\x2d\x4e\x87", 4) << QString(QStringLiteral("中") + bad);
    }
    void decodesStoredText() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QString out = QStringLiteral("left from before");
        decodeJet4Text({reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size())},
                       out);
        QCOMPARE(out, text);
    }

    void edgeValuesKeepNullApartFromEmpty() {
        const auto index = indexOf(fixture("catalogue-edge.mdb"));
        const Entries galleries = index->searchGalleries(QString());
        auto find = [&](const QString &title) {
            return *std::find_if(galleries.begin(), galleries.end(),
                                 [&](auto &e) { return e.title == title; });
        };
        QCOMPARE(find("NullCount").count, std::nullopt);
        QCOMPARE(find("EmptyCount").count, std::optional<QString>(QString()));
        QCOMPARE(find("  leading").count, std::optional<QString>(" 7 "));
        QVERIFY(galleries.back().title.isEmpty()); // the empty title is a title, NULL is not
        QVERIFY(!titlesOf(galleries).contains("nulltitle"));
        const auto urls = index->picturesOfGallery("NullImg");
        QCOMPARE(urls.size(), size_t(2));
        QCOMPARE(urls[0], std::nullopt);
        QCOMPARE(urls[1], std::optional<QString>("http://127.0.0.1:18734/nullimg/2.jpg"));
        QCOMPARE(index->picturesOfGallery(QStringLiteral("猫🐱")).size(), size_t(1));
        QCOMPARE(index->picturesOfGallery("O'Neil").size(), size_t(2));
        QCOMPARE(index->picturesOfGallery("no such gallery").size(), size_t(0));
        // Titles told apart only by letter case are two galleries with pictures of their own.
        QCOMPARE(index->picturesOfGallery("Summer ABC"),
                 (std::vector<std::optional<QString>>{QString("http://127.0.0.1:18734/sabc/1.jpg")}));
    }

    void keywordIsLiteralAndCaseBlind_data() {
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("percent") << "%" << QStringList{QStringLiteral("100%纯")};
        QTest::newRow("underscore") << "_" << QStringList{};
        QTest::newRow("bracket") << "[" << QStringList{};
        QTest::newRow("single quote") << "'" << QStringList{"O'Neil"};
        QTest::newRow("lower finds upper") << "abc" << QStringList{"abc", "Summer ABC", "summer abc"};
        QTest::newRow("upper finds lower") << "ABC" << QStringList{"abc", "Summer ABC", "summer abc"};
        QTest::newRow("comma") << "a,b" << QStringList{"\"a,b\""};
        QTest::newRow("dots") << "." << QStringList{"../escape", ".", ".."};
        QTest::newRow("blank") << " " << QStringList{"a b", "A 12", "Summer ABC", "summer abc", "  leading"};
        QTest::newRow("beyond the basic plane") << QStringLiteral("🐱") << QStringList{QStringLiteral("猫🐱")};
        QTest::newRow("no match") << "zzz" << QStringList{};
    }
    void keywordIsLiteralAndCaseBlind() {
        QFETCH(QString, keyword);
        QFETCH(QStringList, titles);
        const auto index = indexOf(fixture("catalogue-edge.mdb"));
        const Entries galleries = index->searchGalleries(keyword);
        QCOMPARE(titlesOf(galleries), titles);
        const FixtureTable table = FixtureTable::load(fixture("catalogue-edge.tsv"));
        QCOMPARE(galleries, dedupeEntries(expectedSearchRows(table, keyword)));
    }

    // Files that are no catalogue, or no longer a whole one, each refused with its kind of error.
    // The large ones are sparse: 4 GB that cost no disk, and that the reader must not read
    // through to find out.
    void openErrorsNameTheFile_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("kind");
        const int cannotOpen = int(JetError::Kind::CannotOpen),
                  notADatabase = int(JetError::Kind::NotADatabase);
        QTest::newRow("missing") << "" << cannotOpen;
        QTest::newRow("directory") << "dir" << cannotOpen;
        QTest::newRow("FIFO") << "fifo" << cannotOpen;
        QTest::newRow("text") << "text" << notADatabase;
        QTest::newRow("zero bytes") << "short" << notADatabase;
        QTest::newRow("64 KiB of zeros") << "zeros" << notADatabase;
        QTest::newRow("4 GB of zeros") << "sparse" << notADatabase;
        QTest::newRow("a catalogue's first page, then 4 GB of zeros") << "header+sparse" << notADatabase;
        QTest::newRow("catalogue cut inside a page") << "cut" << int(JetError::Kind::Damaged);
        QTest::newRow("catalogue cut in its system tables") << "cut early" << notADatabase;
        QTest::newRow("no catalogue table") << "notable" << int(JetError::Kind::NoSuchTable);
    }
    void openErrorsNameTheFile() {
        QFETCH(QString, content);
        QFETCH(int, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        const QByteArray edge = readFile(fixture("catalogue-edge.mdb"));
        constexpr qint64 kFourGigabytes = 4LL << 30;
        auto sparse = [&](const QByteArray &start) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.write(start) == start.size() && f.resize(kFourGigabytes);
        };
        if (content == "dir")
            QVERIFY(QDir().mkpath(path));
        else if (content == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (content == "text")
            QVERIFY(writeFile(path, QByteArray(8192, 'x')));
        else if (content == "short")
            QVERIFY(writeFile(path, QByteArray()));
        else if (content == "zeros")
            QVERIFY(writeFile(path, QByteArray(65536, '\0')));
        else if (content == "sparse")
            QVERIFY(sparse(QByteArray()));
        else if (content == "header+sparse")
            QVERIFY(sparse(edge.left(4096)));
        else if (content == "cut")
            QVERIFY(writeFile(path, edge.left(edge.size() - 1000)));
        else if (content == "cut early")
            QVERIFY(writeFile(path, edge.left(2 * 4096)));
        else if (content == "notable")
            QVERIFY(QFile::copy(fixture("catalogue-notable.mdb"), path));

        Catalogue db(path);
        try {
            db.index();
            QFAIL("opening should have failed");
        } catch (const JetError &e) {
            QVERIFY2(e.message().contains(path), qPrintable(e.message()));
            QCOMPARE(int(e.kind()), kind);
        }
    }

    void followsTheFileOnDisk() {
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        Catalogue db(path);
        QVERIFY_THROWS_EXCEPTION(JetError, db.index());

        // A catalogue that appears later is used by the next question.
        QVERIFY(QFile::copy(fixture("catalogue-edge.mdb"), path));
        QCOMPARE(db.index()->searchGalleries("Upper").size(), size_t(0));
        const auto first = db.index();
        QCOMPARE(db.index(), first); // unchanged file: the same index, not read again

        // Replaced by another catalogue: read again.
        const QString incoming = dir.filePath("incoming.mdb");
        QVERIFY(QFile::copy(fixture("catalogue-upper.mdb"), incoming));
        QVERIFY(::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(path).constData()) == 0);
        QCOMPARE(titlesOf(db.index()->searchGalleries("Upper")), QStringList{"Upper"});
        QCOMPARE(db.index()->picturesOfGallery("x").size(), size_t(0));

        // Damaged in place: an error naming the file, and no stale answers.
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("not a database any more");
        }
        QVERIFY_THROWS_EXCEPTION(JetError, db.index());
    }
};

QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
