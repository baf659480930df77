/*
 * Exercises the rules that check, parse, deduplicate and number gallery entries, then the list
 * model that counts, displays and resets the resulting rows. Qt Test runs the private slots as
 * test cases; a slot ending in _data fills a table, and the slot of the same name runs once per
 * table row, fetching columns by name and type. Small helpers build the entries and expected rows.
 * Each model test creates its own list, but within a test the order of calls matters, since later
 * checks build on rows and states set earlier.
 */
#include <QTest>

#include "app/gallerylistmodel.h"
#include "catalogue/galleryrules.h"
#include "tests/support/galleryreference.h"

using Entries = std::vector<GalleryEntry>;

// A gallery entry as a key that counts how often it is compared with another.
struct CountedKey {
    GalleryEntry entry;
    // Static, so one total covers comparisons between any two keys, wherever the code under test
    // keeps them. It is never reset by itself, so a test must zero it before measuring.
    static inline qint64 comparisons = 0;
    friend bool operator==(const CountedKey &a, const CountedKey &b) {
        ++comparisons;
        return a.entry == b.entry;
    }
};
// Lets the key go into a standard hash set. It forwards to the entry's own hash, so keys that
// compare equal also hash equal, as such a set requires.
template <> struct std::hash<CountedKey> {
    size_t operator()(const CountedKey &key) const noexcept { return std::hash<GalleryEntry>()(key.entry); }
};
// Registers the vector types with Qt's meta-type system, so that they can serve as test table
// columns and be read back with QFETCH.
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(std::vector<ListedGallery>)

static GalleryEntry e(const QString &title, const char *count) {
    // An empty string still gives a count that is present but empty, which the tests treat as
    // different from the absent count made by nullCount.
    return {title, QString::fromUtf8(count)};
}
static GalleryEntry nullCount(const QString &title) {
    return {title, std::nullopt};
}
static ListedGallery r(int number, const QString &title, const QString &count) {
    return {number, title, count, {}};
}

class TestGalleryRules : public QObject {
    Q_OBJECT

private slots:
    void isAllDigits_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("digits") << "12" << true;
        // Text without any characters to object to passes, although parseGalleryCount finds no
        // usable count in the same text.
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blanks only") << "   " << true;
        QTest::newRow("blanks and controls around") << "\t 7 \n" << true;
        QTest::newRow("inner blank") << "1 2" << false;
        QTest::newRow("sign") << "-1" << false;
        QTest::newRow("letter") << "12a" << false;
        // Only ASCII digits pass; a Unicode-aware test such as QChar::isDigit would let these
        // through.
        QTest::newRow("full-width digit") << QStringLiteral("１２") << false;
        // There is no range check here: 3000000000 does not fit a 32-bit int, yet it consists of
        // digits. parseGalleryCount is where the range matters.
        QTest::newRow("huge") << "3000000000" << true;
    }
    void isAllDigits() {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        // The leading :: is needed because this slot has the same name as the free function and
        // hides it inside the class.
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
        // 2147483648 is one more than a 32-bit int can hold, so the result must be no count rather
        // than a wrapped negative number.
        QTest::newRow("one past largest") << "2147483648" << false << -1;
        QTest::newRow("far too large") << "99999999999999999999999" << false << -1;
        QTest::newRow("empty") << "" << false << -1;
        QTest::newRow("blanks only") << "  " << false << -1;
        QTest::newRow("inner blank") << "1 2" << false << -1;
        // With isNull set, the text column is ignored and std::nullopt is passed instead.
        QTest::newRow("NULL") << "" << true << -1;
    }
    void parseGalleryCount() {
        QFETCH(QString, text);
        QFETCH(bool, isNull);
        QFETCH(int, expected);
        const auto count = ::parseGalleryCount(isNull ? std::nullopt : std::optional<QString>(text));
        // Zero is a usable count, so the test is >= 0; only the -1 marker expects an empty
        // optional. The value is read only if present.
        QCOMPARE(count.has_value(), expected >= 0);
        if (count)
            QCOMPARE(*count, expected);
    }

    void dedupeKeepsFirstOccurrenceInOrder() {
        // Title and count together identify an entry, with case respected and an absent count
        // distinct from an empty one. The eleven entries therefore shrink to seven: "x" and "X"
        // both stay, as do both kinds of "n".
        const Entries found{e("x", "3"), e("y", "2"), e("x", "3"),    e("y", "2"), e("x", "3"),   e("a", "3"),
                            e("a", "4"), e("X", "3"), nullCount("n"), e("n", ""),  nullCount("n")};
        const Entries expected{e("x", "3"), e("y", "2"),    e("a", "3"), e("a", "4"),
                               e("X", "3"), nullCount("n"), e("n", "")};
        QCOMPARE(dedupeEntries(found), expected);
    }

    // The whole catalogue's worth: a pairwise loop would compare each entry with thousands of
    // others (and take minutes); the hash set compares each with about one, the entry it repeats.
    void dedupeIsLinearOnManyEntries() {
        // The titles cycle through 0 to 19999, giving 20000 distinct entries with 20 copies each,
        // so 380000 of the 400000 are repeats.
        Entries found;
        for (int i = 0; i < 400000; ++i)
            found.push_back(e(QString::number(i % 20000), "5"));
        CountedKey::comparisons = 0;
        const Entries kept =
            keepFirstOccurrences(found, [](const GalleryEntry &entry) { return CountedKey{entry}; });
        // The first 20000 entries are exactly the distinct ones in order of first appearance.
        QCOMPARE(kept, Entries(found.begin(), found.begin() + 20000));
        // The limit is 800000. One comparison per repeat makes about 380000, which leaves room for
        // some hash collisions, while a pairwise search would run into billions.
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
        // Numbers follow the position among all entries, counted from 1, not among the listed
        // ones. "ok" is second and "last" sixth, so they keep 2 and 6, and only their counts add
        // up: 1 + 2 = 3.
        QTest::newRow("unusable counts leave gaps")
            << Entries{e("abc", "1 2"),         e("ok", "1"),  nullCount("n"), e("empty", ""),
                       e("huge", "3000000000"), e("last", "2")}
            << std::vector<ListedGallery>{r(2, "ok", "1"), r(6, "last", "2")} << qint64(3);
        // The row keeps the text with its blanks, while the parsed value 7 goes into the sum.
        QTest::newRow("count kept as stored")
            << Entries{e("lead", " 7 ")} << std::vector<ListedGallery>{r(1, "lead", " 7 ")} << qint64(7);
        // A count of zero is usable, so the gallery is listed even though it adds no pictures.
        QTest::newRow("zero count") << Entries{e("z", "0")} << std::vector<ListedGallery>{r(1, "z", "0")}
                                    << qint64(0);
        // Twice 2147483647 is 4294967294, so the sum must be kept in 64 bits although each count
        // fits an int.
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
        // The numbers 1 and 3 leave a gap on purpose: the galleries counter must give the two
        // rows, not the highest number.
        list.appendRows({r(1, "x", "3"), r(3, "zero", "0")});
        QCOMPARE(list.rowCount(), 2);
        QCOMPARE(list.galleriesCounter(), QStringLiteral("2"));
        QCOMPARE(list.picturesCounter(), QStringLiteral("3"));
        QCOMPARE(list.data(list.index(1, GalleryListModel::Number), Qt::DisplayRole).toString(),
                 QStringLiteral("3"));
        // Appending adds to the earlier total: 3 + 0 + 2147483647 + 2147483647 = 4294967297.
        list.appendRows({r(4, "big", "2147483647"), r(5, "big2", "2147483647")});
        QCOMPARE(list.picturesCounter(), QStringLiteral("4294967297"));

        list.setProgress(0, {GalleryProgress::State::InProgress, 2, 3, 3});
        QCOMPARE(list.data(list.index(0, GalleryListModel::Status), Qt::DisplayRole).toString(),
                 QStringLiteral("√ 2"));
        // The list now has four rows, so 4 is the first index past the end.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, list.setProgress(4, {}));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, list.title(-1));

        // With a maximum of 0, a step must leave the value at 0.
        list.resetProgress(0);
        QCOMPARE(list.progressValue(), 0);
        QCOMPARE(list.progressMaximum(), 0);
        list.stepProgress();
        QCOMPARE(list.progressValue(), 0);
        // Three steps against a maximum of 2 must stop at 2.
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

    // The list keeps states and numbers; the status text and its tooltip are made from them.
    void statusTexts_data() {
        using State = GalleryProgress::State;
        // The number after the check mark is the second field of the progress, and -1 there gives
        // " - " even when the state is Done. The third and fourth fields supply the saved and
        // total figures of the tooltip. An empty tip means that the tooltip equals the text.
        QTest::addColumn<GalleryProgress>("progress");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tip");
        QTest::newRow("not started") << GalleryProgress{} << " - "
                                     << "";
        QTest::newRow("begun, nothing saved yet") << GalleryProgress{State::InProgress, -1, 0, 5} << " - "
                                                  << "";
        QTest::newRow("running, two saved") << GalleryProgress{State::InProgress, 1, 2, 5} << "√ 1"
                                            << "已保存 2 张，共 5 张";
        QTest::newRow("retry running: earlier pictures count")
            << GalleryProgress{State::InProgress, 4, 5, 6} << "√ 4"
            << "已保存 5 张，共 6 张";
        QTest::newRow("all five saved") << GalleryProgress{State::Done, 4, 5, 5} << "√ 4"
                                        << "已保存 5 张，共 5 张";
        QTest::newRow("done without pictures") << GalleryProgress{State::Done, -1, 0, 0} << " - "
                                               << "";
        QTest::newRow("failed") << GalleryProgress{State::Failed, 3, 4, 5} << "失败"
                                << "";
    }
    void statusTexts() {
        QFETCH(GalleryProgress, progress);
        QFETCH(QString, text);
        QFETCH(QString, tip);
        QCOMPARE(statusText(progress), text);
        // The same progress also goes through a one-row list, so the model's cell must agree with
        // statusText.
        GalleryListModel list;
        list.appendRows({r(1, "x", "5")});
        list.setProgress(0, progress);
        const QModelIndex cell = list.index(0, GalleryListModel::Status);
        QCOMPARE(list.data(cell, Qt::DisplayRole).toString(), text);
        QCOMPARE(list.data(cell, Qt::ToolTipRole).toString(), tip.isEmpty() ? text : tip);
    }

    // A run starts afresh only on its own rows; clearing the cache takes back what it deleted.
    void rowsResetByTheirRuns() {
        using State = GalleryProgress::State;
        GalleryListModel list;
        list.appendRows({r(1, "a", "2"), r(2, "b", "2"), r(3, "c", "2")});
        for (int row = 0; row < 3; ++row)
            list.setProgress(row, {State::Done, 1, 2, 2});
        list.addFailure(1, 0, "http://x/1.jpg", "HTTP 404");
        list.setProgress(1, {State::Failed, 1, 1, 2});
        // Rows 0 and 1 share a folder, yet runFolders must name it once.
        list.setRunFolder({0, 1}, "/c/CaChe/1");
        list.setRunFolder({2}, "/c/CaChe/2");
        QCOMPARE(list.runFolders(), (QStringList{"/c/CaChe/1", "/c/CaChe/2"}));

        // Row 7 does not exist and must be passed over silently, unlike in setProgress, which
        // throws for a bad row.
        list.resetRows({1, 7});
        const auto status = [&](int row) {
            return list.data(list.index(row, GalleryListModel::Status), Qt::DisplayRole).toString();
        };
        QCOMPARE(status(0), QStringLiteral("√ 1"));
        QCOMPARE(status(1), QStringLiteral(" - "));
        QCOMPARE(status(2), QStringLiteral("√ 1"));
        // The failure told before is forgotten with the status.
        list.setProgress(1, {State::Failed, -1, 0, 2});
        QVERIFY(!list.data(list.index(1, GalleryListModel::Status), Qt::ToolTipRole)
                     .toString()
                     .contains(QStringLiteral("HTTP 404")));

        // Forgetting a folder resets the rows that ran in it, here only row 2. The other folder
        // remains listed, and row 0 keeps its status.
        list.forgetRunFolders({"/c/CaChe/2"});
        QCOMPARE(status(0), QStringLiteral("√ 1"));
        QCOMPARE(status(2), QStringLiteral(" - "));
        QCOMPARE(list.runFolders(), QStringList{"/c/CaChe/1"});
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestGalleryRules)
#include "tst_galleryrules.moc"
