#include <QTest>

#include "catalogue/gallerylistmodel.h"
#include "catalogue/galleryrules.h"
#include "tests/support/galleryreference.h"

using Entries = std::vector<GalleryEntry>;

// A gallery entry as a key that counts how often it is compared with another.
struct CountedKey {
    GalleryEntry entry;
    static inline qint64 comparisons = 0;
    friend bool operator==(const CountedKey &a, const CountedKey &b) {
        ++comparisons;
        return a.entry == b.entry;
    }
};
template <> struct std::hash<CountedKey> {
    size_t operator()(const CountedKey &key) const noexcept { return std::hash<GalleryEntry>()(key.entry); }
};
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(std::vector<ListedGallery>)

static GalleryEntry e(const QString &title, const char *count) {
    return {title, QString::fromUtf8(count)};
}
static GalleryEntry nullCount(const QString &title) {
    return {title, std::nullopt};
}
static ListedGallery r(int number, const QString &title, const QString &count) {
    return {number, title, count, QStringLiteral(" - ")};
}

class TestGalleryRules : public QObject {
    Q_OBJECT

private slots:
    void isAllDigits_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("digits") << "12" << true;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blanks only") << "   " << true;
        QTest::newRow("blanks and controls around") << "\t 7 \n" << true;
        QTest::newRow("inner blank") << "1 2" << false;
        QTest::newRow("sign") << "-1" << false;
        QTest::newRow("letter") << "12a" << false;
        QTest::newRow("full-width digit") << QStringLiteral("１２") << false;
        QTest::newRow("huge") << "3000000000" << true;
    }
    void isAllDigits() {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(::isAllDigits(text), expected);
    }

    void parseGalleryCount_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isNull");
        QTest::addColumn<int>("expected"); // -1: no usable count
        QTest::newRow("plain") << "12" << false << 12;
        QTest::newRow("zero") << "0" << false << 0;
        QTest::newRow("blanks around") << " 7 " << false << 7;
        QTest::newRow("largest") << "2147483647" << false << 2147483647;
        QTest::newRow("one past largest") << "2147483648" << false << -1;
        QTest::newRow("far too large") << "99999999999999999999999" << false << -1;
        QTest::newRow("empty") << "" << false << -1;
        QTest::newRow("blanks only") << "  " << false << -1;
        QTest::newRow("inner blank") << "1 2" << false << -1;
        QTest::newRow("NULL") << "" << true << -1;
    }
    void parseGalleryCount() {
        QFETCH(QString, text);
        QFETCH(bool, isNull);
        QFETCH(int, expected);
        const auto count = ::parseGalleryCount(isNull ? std::nullopt : std::optional<QString>(text));
        QCOMPARE(count.has_value(), expected >= 0);
        if (count)
            QCOMPARE(*count, expected);
    }

    void dedupeKeepsFirstOccurrenceInOrder() {
        const Entries found{e("x", "3"), e("y", "2"), e("x", "3"),    e("y", "2"), e("x", "3"),   e("a", "3"),
                            e("a", "4"), e("X", "3"), nullCount("n"), e("n", ""),  nullCount("n")};
        const Entries expected{e("x", "3"), e("y", "2"),    e("a", "3"), e("a", "4"),
                               e("X", "3"), nullCount("n"), e("n", "")};
        QCOMPARE(dedupeEntries(found), expected);
    }

    // The whole catalogue's worth: a pairwise loop would compare each entry with thousands of
    // others (and take minutes); the hash set compares each with about one, the entry it repeats.
    void dedupeIsLinearOnManyEntries() {
        Entries found;
        for (int i = 0; i < 400000; ++i)
            found.push_back(e(QString::number(i % 20000), "5"));
        CountedKey::comparisons = 0;
        const Entries kept =
            keepFirstOccurrences(found, [](const GalleryEntry &entry) { return CountedKey{entry}; });
        QCOMPARE(kept, Entries(found.begin(), found.begin() + 20000));
        QVERIFY2(CountedKey::comparisons < 2 * qint64(found.size()),
                 qPrintable(QString::number(CountedKey::comparisons)));
    }

    void listGalleries_data() {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<std::vector<ListedGallery>>("rows");
        QTest::addColumn<qint64>("pictures");

        QTest::newRow("nothing found") << Entries{} << std::vector<ListedGallery>{} << qint64(0);
        QTest::newRow("two galleries")
            << Entries{e("x", "3"), e("y", "2")} << std::vector<ListedGallery>{r(1, "x", "3"), r(2, "y", "2")}
            << qint64(5);
        QTest::newRow("same title, other count")
            << Entries{e("a", "3"), e("a", "4")} << std::vector<ListedGallery>{r(1, "a", "3"), r(2, "a", "4")}
            << qint64(7);
        // Titles are never split: blanks, commas and quotes stay part of the title.
        QTest::newRow("blank, comma and quotes in titles")
            << Entries{e("a b", "12"), e("A 12", "5"), e("z,5", "12"), e("\"a,b\"", "12"),
                       e("\"ab\"cd", "12")}
            << std::vector<ListedGallery>{r(1, "a b", "12"), r(2, "A 12", "5"), r(3, "z,5", "12"),
                                          r(4, "\"a,b\"", "12"), r(5, "\"ab\"cd", "12")}
            << qint64(53);
        QTest::newRow("unusable counts leave gaps")
            << Entries{e("abc", "1 2"),         e("ok", "1"),  nullCount("n"), e("empty", ""),
                       e("huge", "3000000000"), e("last", "2")}
            << std::vector<ListedGallery>{r(2, "ok", "1"), r(6, "last", "2")} << qint64(3);
        QTest::newRow("count kept as stored")
            << Entries{e("lead", " 7 ")} << std::vector<ListedGallery>{r(1, "lead", " 7 ")} << qint64(7);
        QTest::newRow("zero count") << Entries{e("z", "0")} << std::vector<ListedGallery>{r(1, "z", "0")}
                                    << qint64(0);
        QTest::newRow("sum beyond 32 bits")
            << Entries{e("p", "2147483647"), e("q", "2147483647")}
            << std::vector<ListedGallery>{r(1, "p", "2147483647"), r(2, "q", "2147483647")}
            << qint64(4294967294);
    }
    void listGalleries() {
        QFETCH(Entries, entries);
        QFETCH(std::vector<ListedGallery>, rows);
        QFETCH(qint64, pictures);
        const GalleryListing listing = ::listGalleries(entries);
        QCOMPARE(listing.rows, rows);
        QCOMPARE(listing.pictures, pictures);
    }

    void galleryListCountersAndProgress() {
        GalleryListModel list;
        QCOMPARE(list.galleriesCounter(), QStringLiteral("0"));
        list.appendRows({r(1, "x", "3"), r(3, "zero", "0")});
        QCOMPARE(list.rowCount(), 2);
        QCOMPARE(list.galleriesCounter(), QStringLiteral("2"));
        QCOMPARE(list.picturesCounter(), QStringLiteral("3"));
        QCOMPARE(list.data(list.index(1, GalleryListModel::Number), Qt::DisplayRole).toString(),
                 QStringLiteral("3"));
        list.appendRows({r(4, "big", "2147483647"), r(5, "big2", "2147483647")});
        QCOMPARE(list.picturesCounter(), QStringLiteral("4294967297"));

        list.setStatus(0, GalleryStatus::saved(2));
        QCOMPARE(list.data(list.index(0, GalleryListModel::Status), Qt::DisplayRole).toString(),
                 QStringLiteral("√ 2"));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, list.setStatus(4, QStringLiteral("x")));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, list.title(-1));

        list.resetProgress(0);
        QCOMPARE(list.progressValue(), 0);
        QCOMPARE(list.progressMaximum(), 0);
        list.stepProgress();
        QCOMPARE(list.progressValue(), 0);
        list.resetProgress(2);
        list.stepProgress();
        list.stepProgress();
        list.stepProgress();
        QCOMPARE(list.progressValue(), 2);

        list.clear();
        QCOMPARE(list.rowCount(), 0);
        QCOMPARE(list.galleriesCounter(), QStringLiteral("0"));
        QCOMPARE(list.picturesCounter(), QStringLiteral("0"));
    }
};

QTEST_GUILESS_MAIN(TestGalleryRules)
#include "tst_galleryrules.moc"
