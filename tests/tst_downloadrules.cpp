/*
 * Checks the rules a download run follows, without starting a run: which addresses are usable, how
 * runs and folders are named, when a transfer is tried again, how failures are worded, and how
 * progress is told in order. Most tests come as a table and a body that calls the rule once per
 * row, so a new case is usually one more row. The sequencer and the placeholder tests differ: they
 * feed an object step by step and compare what it gives out after each step, so the order of their
 * inputs is part of the case. Objects under test are made afresh inside each body, and no state
 * passes from one row to the next.
 */
#include <numeric>

#include <QDir>
#include <QTest>

#include "catalogue/listedgallery.h"
#include "download/downloadrules.h"
#include "download/galleryfoldernamer.h"
#include "download/placeholderspotter.h"
#include "download/progresssequencer.h"
#include "record/cachelayout.h"
#include "tests/support/fixturetable.h"

using namespace std::chrono_literals;

// Lets addColumn and QFETCH carry an optional delay in the retryDelay table. The macro has to
// stand at namespace scope, ahead of the first use of the type as a column.
Q_DECLARE_METATYPE(std::optional<std::chrono::milliseconds>)

static QString chinese(int characters) {
    // This character takes three bytes in UTF-8, so 85 of them make exactly 255 bytes, the longest
    // folder name the tests below allow, and an 86th would make 258.
    return QString(characters, QChar(u'长'));
}

// A gallery shown on one row whose every picture the run fetches.
static int addWholeGallery(ProgressSequencer &s, int row, int pictures) {
    // Fills the positions 0 to pictures - 1, so three pictures give {0, 1, 2}, and the total
    // passed beside them is the same number. With zero pictures the list is empty, which is how a
    // gallery without pictures gets in. The number returned is the one pictureDone later takes for
    // this gallery.
    std::vector<int> positions(static_cast<size_t>(pictures));
    std::iota(positions.begin(), positions.end(), 0);
    return s.addGallery({row}, positions, pictures);
}

// Qt Test runs the private slots as tests, but one whose name ends in _data fills the table for
// the slot of the same name without that ending. Renaming one of a pair without the other cuts the
// body off from its rows.
class TestDownloadRules : public QObject {
    Q_OBJECT

private slots:
    // Addresses already in QUrl's form are taken as they are, without parsing: whatever the
    // address, the answer is the one QUrl gives. Crafted ones around each rule of that form, and
    // every address of the fixture catalogues.
    void usableUrlAsQUrlSaysIt() {
        // No expected answers are written here, because the loop at the end asks both functions
        // and compares them. An address can therefore be added without working out its result. The
        // entries vary one thing at a time: scheme, host, port, numeric host, escapes, characters
        // outside the plain set, and blanks at either end. The nullopt entry is an address that is
        // absent, as distinct from an empty one.
        QList<std::optional<QString>> addresses{std::nullopt,
                                                "",
                                                "  ",
                                                "http://",
                                                "https://",
                                                "http:///x",
                                                "ftp://h/x",
                                                "HTTP://h/x",
                                                "http://h",
                                                "http://h/",
                                                "http://h.example/a/b.jpg",
                                                "https://img0.pictures.test:18734/p/1.jpg",
                                                "http://H.example/x",
                                                "http://h.example:80/x",
                                                "http://h.example:080/x",
                                                "http://h.example:0/x",
                                                "http://h.example:65536/x",
                                                "http://h.example:/x",
                                                "http://h.example:+80/x",
                                                "http://127.0.0.1/x",
                                                "http://127.1/x",
                                                "http://0177.0.0.1/x",
                                                "http://1.2.3.4.5/x",
                                                "http://256.1.1.1/x",
                                                "http://a.123/x",
                                                "http://-a.b/x",
                                                "http://a-.b/x",
                                                "http://a..b/x",
                                                "http://.a/x",
                                                "http://a./x",
                                                "http://xn--fsqu00a.xn--0zwm56d/x",
                                                "http://例子.测试/x",
                                                "http://u@h.example/x",
                                                "http://u:p@h.example/x",
                                                "http://[::1]/x",
                                                "http://h.example/a b",
                                                "http://h.example/a%20b",
                                                "http://h.example/%zz",
                                                "http://h.example/%7e",
                                                "http://h.example/猫.jpg",
                                                "http://h.example/a|b",
                                                "http://h.example/a\\b",
                                                "http://h.example/a\"b",
                                                "http://h.example/a<b>",
                                                "http://h.example/a^b`",
                                                "http://h.example/a{b}",
                                                "http://h.example/a[b]",
                                                "http://h.example/?q=1&r=2#f",
                                                "http://h.example/#a#b",
                                                "http://h.example/x?y=#z",
                                                "http://h.example/!$&'()*+,;=:@~._-",
                                                " http://h.example/x",
                                                "http://h.example/x ",
                                                "http://h.example/x\t",
                                                "http://h.example\n/x",
                                                QString("http://h.example/") + QChar(0x7f),
                                                "http://h_x.example/x",
                                                "http://h.example/Ab/CD"};
        // The pattern is matched in this one folder, so a table added there joins the test with no
        // change here.
        for (const QString &file : QDir(QStringLiteral(PELIX_SOURCE_DIR "/tests/fixtures"))
                                       .entryList({QStringLiteral("*.tsv")}, QDir::Files)) {
            const FixtureTable t =
                FixtureTable::load(QStringLiteral(PELIX_SOURCE_DIR "/tests/fixtures/") + file);
            // A table without this column gives a negative index, and the loop below then adds
            // nothing from it.
            const int column = t.column(QStringLiteral("pximg"));
            // A row may hold fewer cells than the heading, so the column is checked against the
            // size of each row before it is read.
            for (const auto &row : t.rows)
                if (column >= 0 && column < int(row.size()))
                    addresses << row[size_t(column)];
        }
        // The crafted list alone has fewer than 100 entries. This check therefore fails when the
        // fixture folder is not found or its tables give no addresses, where the comparison below
        // would otherwise pass on the crafted ones alone.
        QVERIFY(addresses.size() > 100);
        // The message shows the address that the two functions disagree on, with an absent one
        // printed as (NULL) so that it can be told from an empty one.
        for (const std::optional<QString> &address : addresses)
            QVERIFY2(usableUrl(address) == usableUrlByQUrl(address), qPrintable(address.value_or("(NULL)")));
    }

    // A run's name is its start as fourteen digits: year, month, day, hour, minute, second, with
    // zeros in front of single digits. Of 2 January 2024, 03:04:05, it makes 20240102030405. At
    // this fixed width, names sort as text in the order of their times.
    void runName_data() {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QString>("name");
        QTest::newRow("padded") << QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)) << "20240102030405";
        // The hour must come out as 17. A twelve-hour format would give 05 and the same name as a
        // run started that morning.
        QTest::newRow("afternoon, 24-hour")
            << QDateTime(QDate(2023, 11, 30), QTime(17, 59, 0)) << "20231130175900";
        QTest::newRow("midnight") << QDateTime(QDate(2000, 2, 29), QTime(0, 0, 0)) << "20000229000000";
        QTest::newRow("last second") << QDateTime(QDate(2099, 12, 31), QTime(23, 59, 59)) << "20991231235959";
    }
    void runName() {
        QFETCH(QDateTime, start);
        QFETCH(QString, name);
        QCOMPARE(runNameAt(start), name);
        // The cache folder's name is spelt with this exact mix of capitals. The pathShapes table
        // below refuses the same path with the name in small letters.
        QCOMPARE(runFolderIn("/w", name), "/w/CaChe/" + name);
    }

    // The shapes retry, repair and deleting accept from a record: the run folder right inside a
    // CaChe folder, each gallery folder right inside it, each picture "<n>.jpg" right inside that.
    void pathShapes_data() {
        QTest::addColumn<QString>("run");
        QTest::addColumn<QString>("gallery");  // null: not asked
        QTest::addColumn<QString>("file");     // null: not asked
        QTest::addColumn<QString>("unshaped"); // the path named as wrong; empty: all are right
        // A default QString is null, which the gallery and file columns use for "not asked". The
        // last column uses an empty string instead, for "nothing wrong".
        const QString run = "/w/CaChe/20261215165148", g = run + "/山间晨雾";
        const QString none;
        QTest::newRow("run folder") << run << none << none << "";
        // The suffix -2 after the fourteen digits is accepted, while the row "name with more"
        // below shows that a plain letter there is not.
        QTest::newRow("second run in a second") << run + "-2" << none << none << "";
        QTest::newRow("picture") << run << g << g + "/12.jpg"
                                 << "";
        QTest::newRow("gallery named apart") << run << run + "/a_b (2)" << run + "/a_b (2)/1.jpg"
                                             << "";
        QTest::newRow("any folder") << "/home/me/X" << none << none << "/home/me/X";
        QTest::newRow("not in CaChe")
            << "/w/cache/20261215165148" << none << none << "/w/cache/20261215165148";
        // Ten digits stop at the hour, and a name needs all fourteen.
        QTest::newRow("short name") << "/w/CaChe/2026121516" << none << none << "/w/CaChe/2026121516";
        QTest::newRow("name with more") << run + "x" << none << none << run + "x";
        QTest::newRow("relative") << "CaChe/20261215165148" << none << none << "CaChe/20261215165148";
        // The path begins with a proper run folder but goes on with parent steps. It is refused as
        // a whole and reported in the form it was given, not in a resolved one.
        QTest::newRow("climbing out")
            << "/w/CaChe/20261215165148/../../etc" << none << none << "/w/CaChe/20261215165148/../../etc";
        QTest::newRow("gallery elsewhere") << run << "/home/me/X/sub" << none << "/home/me/X/sub";
        QTest::newRow("gallery deeper") << run << g + "/sub" << none << g + "/sub";
        // The run folder itself is not accepted as a gallery, since a gallery has to lie one level
        // below it.
        QTest::newRow("gallery is the run folder") << run << run << none << run;
        QTest::newRow("gallery climbing out") << run << g + "/../.." << none << g + "/../..";
        // The parent step lies one level below the run folder as far as the text goes, so the
        // depth alone would let it through. It is refused because safeFolderName turns a title of
        // two dots into two underscores and so cannot give this name.
        QTest::newRow("gallery a made-safe name would not be") << run << run + "/.." << none << run + "/..";
        QTest::newRow("notes") << run << g << g + "/notes.txt" << g + "/notes.txt";
        // Pictures are numbered from 1 in their file names, without padding, so neither 0.jpg nor
        // 01.jpg in the next row is accepted.
        QTest::newRow("picture numbered 0") << run << g << g + "/0.jpg" << g + "/0.jpg";
        QTest::newRow("picture with a leading 0") << run << g << g + "/01.jpg" << g + "/01.jpg";
        QTest::newRow("picture's temporary file") << run << g << g + "/1.jpg.part-x" << g + "/1.jpg.part-x";
        // The picture's path has the right depth and name but lies in a different gallery folder
        // from the one given with it, so the file is checked against its own gallery and not just
        // against the run.
        QTest::newRow("picture in another gallery")
            << run << g << run + "/other/1.jpg" << run + "/other/1.jpg";
        QTest::newRow("picture deeper") << run << g << g + "/sub/1.jpg" << g + "/sub/1.jpg";
        // The gallery and the picture are each right below their parent here, and the run folder
        // is the one out of shape. The answer has to name the run folder although three paths were
        // asked about.
        QTest::newRow("picture elsewhere, run folder wrong first") << "/home/me/X"
                                                                   << "/home/me/X/sub"
                                                                   << "/home/me/X/sub/1.jpg"
                                                                   << "/home/me/X";
    }
    void pathShapes() {
        QFETCH(QString, run);
        QFETCH(QString, gallery);
        QFETCH(QString, file);
        QFETCH(QString, unshaped);
        // An empty optional means that all the paths asked about are in shape. Otherwise the text
        // starts with the offending path, so the check below tells which one was refused and not
        // merely that one was.
        const std::optional<QString> problem = unshapedPath(run, gallery, file);
        QCOMPARE(problem.has_value(), !unshaped.isEmpty());
        if (problem)
            QVERIFY2(problem->startsWith(unshaped + QStringLiteral(" 不是")), qPrintable(*problem));
    }

    // The slash and NUL become underscores, an empty title becomes one underscore, and a title of
    // just one or two dots has its dots replaced. Dots elsewhere stay, as in ".._escape", since a
    // longer name is not a reference to a folder. Names too long are cut to at most 255 bytes at a
    // character's end.
    void safeFolderName_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "山间晨雾"
                               << "山间晨雾";
        QTest::newRow("parent reference") << "../escape"
                                          << ".._escape";
        QTest::newRow("slash") << "a/b"
                               << "a_b";
        QTest::newRow("only slashes") << "//"
                                      << "__";
        QTest::newRow("dot") << "."
                             << "_";
        QTest::newRow("dot dot") << ".."
                                 << "__";
        QTest::newRow("three dots are a name") << "..."
                                               << "...";
        QTest::newRow("empty") << ""
                               << "_";
        // The length 3 is given because the text contains a NUL. Without it fromUtf16 would stop
        // there, and the title would be just "a".
        QTest::newRow("NUL") << QString::fromUtf16(u"a\0b", 3) << "a_b";
        QTest::newRow("blanks kept") << "  leading"
                                     << "  leading";
        QTest::newRow("85 Chinese fit") << chinese(85) << chinese(85);
        QTest::newRow("100 Chinese cut to 85") << chinese(100) << chinese(85);
        // 1 + 63 × 4 = 253 bytes; a 64th cat would need 257, so it goes whole.
        QTest::newRow("surrogate pair not split")
            << "a" + QString("🐱").repeated(64) << "a" + QString("🐱").repeated(63);
        // Two bytes a letter make 254 for 127 letters. A 128th would make 256, so the cut leaves
        // one byte of the limit unused.
        QTest::newRow("two-byte letters") << QString(200, QChar(u'é')) << QString(127, QChar(u'é'));
    }
    void safeFolderName() {
        QFETCH(QString, title);
        QFETCH(QString, folder);
        // The leading colons reach the free function, which this test slot's own name hides.
        // Without them the call would look for the slot, which takes no argument.
        const QString made = ::safeFolderName(title);
        QCOMPARE(made, folder);
        // The limit counts UTF-8 bytes, not characters, as Linux file systems commonly do for one
        // name.
        QVERIFY(made.toUtf8().size() <= 255);
    }

    void folderNamer_data() {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("folders");
        QTest::newRow("same title, same folder") << QStringList{"x", "y", "x"} << QStringList{"x", "y", "x"};
        // The first title is made safe as "a_b" and takes that folder. The real "a_b" comes second
        // and has to move to "a_b (2)". When either title comes back it gets the folder it had
        // before, so one gallery's pictures stay together.
        QTest::newRow("made-safe title meets a real one")
            << QStringList{"a/b", "a_b", "a/b", "a_b"} << QStringList{"a_b", "a_b (2)", "a_b", "a_b (2)"};
        QTest::newRow("real one first") << QStringList{"a_b", "a/b"} << QStringList{"a_b", "a_b (2)"};
        // The third title is exactly the folder already handed to the second. It gets its own "
        // (2)" on top, so a name made by numbering counts as taken like any other.
        QTest::newRow("a title that looks like a renamed one")
            << QStringList{"a/b", "a_b", "a_b (2)"} << QStringList{"a_b", "a_b (2)", "a_b (2) (2)"};
        // Three titles meet at one underscore and are numbered 1, 2, 3 in the order they come, the
        // first without a number. The last two titles meet at two underscores and are numbered
        // apart from those.
        QTest::newRow("empty, dot and underscore")
            << QStringList{"", ".", "_", "..", "__"} << QStringList{"_", "_ (2)", "_ (3)", "__", "__ (2)"};
        // Titles that differ in letter case keep separate, unnumbered folders, which relies on a
        // file system that tells case apart.
        QTest::newRow("letter case differs")
            << QStringList{"Summer ABC", "summer abc"} << QStringList{"Summer ABC", "summer abc"};
        // The number has to fit within the limit too, so the title is cut further to make room: 83
        // characters are 249 bytes, and " (2)" adds 4 for 253. With 84 characters it would be 256.
        QTest::newRow("long titles equal in their first 85 characters")
            << QStringList{chinese(99) + "甲", chinese(99) + "乙"}
            << QStringList{chinese(85), chinese(83) + " (2)"};
    }
    void folderNamer() {
        QFETCH(QStringList, titles);
        QFETCH(QStringList, folders);
        // One namer serves the whole row, because it remembers which title has which folder. A
        // namer made per title could not see that a name is taken.
        GalleryFolderNamer namer;
        QStringList made;
        for (const QString &title : titles)
            made << namer.folderFor(title);
        QCOMPARE(made, folders);
        for (const QString &folder : made)
            QVERIFY2(folder.toUtf8().size() <= 255, qPrintable(folder));
    }

    // The number after the tick is that of the last picture counted from 0, so three saved
    // pictures end at 2. A gallery without pictures shows a dash, and a single failure replaces
    // the count with the failure word.
    void finalStatus_data() {
        QTest::addColumn<int>("pictures");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("status");
        QTest::newRow("no pictures") << 0 << 0 << " - ";
        QTest::newRow("one saved") << 1 << 0 << "√ 0";
        QTest::newRow("all three saved") << 3 << 0 << "√ 2";
        QTest::newRow("one of three failed") << 3 << 1 << "失败";
        QTest::newRow("all failed") << 3 << 3 << "失败";
    }
    void finalStatus() {
        QFETCH(int, pictures);
        QFETCH(int, failed);
        QFETCH(QString, status);
        const GalleryProgress end =
            galleryEnd(pictures, failed, {GalleryProgress::State::InProgress, 0, 1, pictures});
        QCOMPARE(statusText(end), status);
        // A gallery with no pictures has no failures and so ends as Done, though its text is the
        // dash.
        QCOMPARE(end.state, failed > 0 ? GalleryProgress::State::Failed : GalleryProgress::State::Done);
        // The saved count is checked apart from the text, since the two differ by one: for three
        // pictures the field is 3 and the text says 2.
        if (failed == 0)
            QCOMPARE(end.saved, pictures);
    }

    // With the policy used below, two retries and a base of 100 ms, the wait doubles: 100 ms
    // before the first retry, 200 ms before the second, then none. An empty delay means the
    // failure is final. Outcomes travel as int and are cast back in the body.
    void retryDelay_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<int>("retryAfterSeconds"); // -1: none
        QTest::addColumn<int>("retriesDone");
        QTest::addColumn<std::optional<std::chrono::milliseconds>>("delay");
        const auto none = std::optional<std::chrono::milliseconds>();
        const int http = int(TransferOutcome::HttpError);
        QTest::newRow("500, first retry") << http << 500 << -1 << 0 << std::optional(100ms);
        QTest::newRow("503, second retry waits longer") << http << 503 << -1 << 1 << std::optional(200ms);
        QTest::newRow("503, no third retry") << http << 503 << -1 << 2 << none;
        QTest::newRow("404 is final") << http << 404 << -1 << 0 << none;
        QTest::newRow("403 is final") << http << 403 << -1 << 0 << none;
        QTest::newRow("429 without Retry-After") << http << 429 << -1 << 0 << std::optional(100ms);
        // A wait named by the server replaces the doubling: 3 s here, where the policy would give
        // 100 ms.
        QTest::newRow("429 asks for 3 s") << http << 429 << 3 << 0 << std::optional(3000ms);
        // Sixty seconds is the longest wait accepted, and it still holds for the second retry. At
        // 61 s, in the next row, the picture is given up instead of being tried sooner than the
        // server asked.
        QTest::newRow("429 asks for 60 s") << http << 429 << 60 << 1 << std::optional(60000ms);
        QTest::newRow("429 asks for 61 s") << http << 429 << 61 << 0 << none;
        // The status is 200 because the answer had begun before time ran out. The outcome decides
        // the retry here, not the status.
        QTest::newRow("timeout") << int(TransferOutcome::TimedOut) << 200 << -1 << 0 << std::optional(100ms);
        QTest::newRow("connection reset")
            << int(TransferOutcome::ConnectionLost) << 0 << -1 << 1 << std::optional(200ms);
        QTest::newRow("cut short") << int(TransferOutcome::Truncated) << 200 << -1 << 0
                                   << std::optional(100ms);
        // From here on, the rows are outcomes that end at the first attempt, even with both
        // retries left.
        QTest::newRow("unreachable") << int(TransferOutcome::Unreachable) << 0 << -1 << 0 << none;
        QTest::newRow("proxy unavailable") << int(TransferOutcome::ProxyFailed) << 0 << -1 << 0 << none;
        QTest::newRow("cookie file unreadable")
            << int(TransferOutcome::CookiesUnreadable) << 0 << -1 << 0 << none;
        QTest::newRow("refused scheme") << int(TransferOutcome::Refused) << 0 << -1 << 0 << none;
        QTest::newRow("HTML page") << int(TransferOutcome::NotAPicture) << 200 << -1 << 0 << none;
        QTest::newRow("too large") << int(TransferOutcome::TooLarge) << 200 << -1 << 0 << none;
        QTest::newRow("disk full") << int(TransferOutcome::WriteFailed) << 200 << -1 << 0 << none;
    }
    void retryDelay() {
        QFETCH(int, outcome);
        QFETCH(int, httpStatus);
        QFETCH(int, retryAfterSeconds);
        QFETCH(int, retriesDone);
        QFETCH(std::optional<std::chrono::milliseconds>, delay);
        TransferResult r;
        r.outcome = TransferOutcome(outcome);
        r.httpStatus = httpStatus;
        // The table's -1 leaves retryAfter unset, which is not the same as a wait of zero seconds.
        if (retryAfterSeconds >= 0)
            r.retryAfter = std::chrono::seconds(retryAfterSeconds);
        QCOMPARE(::retryDelay(r, retriesDone, RetryPolicy{2, 100ms}), delay);
    }

    // Transfers in flight and connections kept within a descriptor limit: as asked, with idle
    // connections to the hosts met, while the limit leaves room; fewer under a low one; never none.
    void transferBudgets_data() {
        // With room to spare there are eight connections to a transfer, as in 8 and 64. When the
        // limit presses, both numbers fall and the ratio with them: at 256 with 64 asked it is 32
        // and 96, at 100 with 8 asked it is 6 and 18, three to a transfer.
        QTest::addColumn<long>("limit");
        QTest::addColumn<int>("wanted");
        QTest::addColumn<int>("transfers");
        QTest::addColumn<int>("connections");
        // The suffix L matters: Qt Test compares the type of each value with its column, and a
        // plain 1024 would be an int in a column of long.
        QTest::newRow("desktop default, 8 asked") << 1024L << 8 << 8 << 64;
        // Eight connections for each of 64 transfers would be 512. The limit holds them at 480
        // while the transfers stay as asked.
        QTest::newRow("desktop default, 64 asked") << 1024L << 64 << 64 << 480;
        QTest::newRow("256, 8 asked") << 256L << 8 << 8 << 64;
        QTest::newRow("256, 64 asked") << 256L << 64 << 32 << 96;
        QTest::newRow("100, 8 asked") << 100L << 8 << 6 << 18;
        QTest::newRow("too low for any: one each") << 20L << 8 << 1 << 1;
        // Zero asked is raised to one transfer, which then gets its eight connections like any
        // other.
        QTest::newRow("none asked: one") << 1024L << 0 << 1 << 8;
    }
    void transferBudgets() {
        QFETCH(long, limit);
        QFETCH(int, wanted);
        QFETCH(int, transfers);
        QFETCH(int, connections);
        const TransferBudget budget = transferBudget(limit, wanted);
        QCOMPARE(budget.transfers, transfers);
        QCOMPARE(budget.connections, connections);
    }

    // The reason a picture failed, as the list's tooltip, the record and pelix-cli say it.
    void failureReasons_data() {
        // The detail is used by some outcomes and not by others. The proxy row gives one that must
        // not appear in the reason, while the cookie row's detail, a path and its problem, is
        // added to the end of the sentence.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("reason");
        const int http = int(TransferOutcome::HttpError);
        QTest::newRow("404") << http << 404 << ""
                             << "HTTP 404";
        // A picture host's answer to a request without the Referer or cookie it wants.
        QTest::newRow("403") << http << 403 << ""
                             << "HTTP 403（服务器拒绝：可能需要 Referer 或 Cookie）";
        QTest::newRow("proxy") << int(TransferOutcome::ProxyFailed) << 0 << "the proxy answered HTTP 407"
                               << "代理服务器不可用";
        QTest::newRow("cookies") << int(TransferOutcome::CookiesUnreadable) << 0
                                 << "/home/u/c.txt：不是普通文件"
                                 << "无法读取 Cookie 文件 /home/u/c.txt：不是普通文件";
        QTest::newRow("unreachable") << int(TransferOutcome::Unreachable) << 0 << ""
                                     << "无法连接服务器";
    }
    void failureReasons() {
        QFETCH(int, outcome);
        QFETCH(int, httpStatus);
        QFETCH(QString, detail);
        QFETCH(QString, reason);
        TransferResult r;
        r.outcome = TransferOutcome(outcome);
        r.httpStatus = httpStatus;
        r.detail = detail;
        QCOMPARE(failureReason(r), reason);
    }

    // The words older records stored, read back as codes that give the same words again.
    void failureWordsOfOlderRecords_data() {
        // Each text is split into a code, a number and a detail, and the last check puts them
        // together again and expects the same text. A change to the wording in failureText
        // therefore also has to keep these stored words readable by failureOfText.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");
        QTest::addColumn<qint64>("number");
        QTest::addColumn<QString>("detail");
        // The number is written 0LL so that its type matches the qint64 column.
        QTest::newRow("unreachable") << "无法连接服务器" << int(FailureCode::Unreachable) << 0LL << "";
        QTest::newRow("404") << "HTTP 404" << int(FailureCode::Http) << 404LL << "";
        // The hint in brackets is not kept as detail. The code and the number 403 are enough for
        // failureText to write it again.
        QTest::newRow("403") << "HTTP 403（服务器拒绝：可能需要 Referer 或 Cookie）" << int(FailureCode::Http)
                             << 403LL << "";
        // The text starts like a status but holds no number, so it is kept whole as plain text
        // with the number 0, and no part of "4x4" is taken for a status.
        QTest::newRow("not a status") << "HTTP 4x4" << int(FailureCode::Text) << 0LL << "HTTP 4x4";
        QTest::newRow("certificate") << "证书不受信任：caFile /x 不是普通文件" << int(FailureCode::Untrusted)
                                     << 0LL << "caFile /x 不是普通文件";
        QTest::newRow("cookies") << "无法读取 Cookie 文件 /c：坏了" << int(FailureCode::CookiesUnreadable)
                                 << 0LL << "/c：坏了";
        // Here the detail is the whole sentence, unlike the certificate and cookie rows above,
        // where the fixed words in front are cut off and the detail holds the rest.
        QTest::newRow("folder") << "无法创建文件夹 /a/b：已被链接或文件占用，不写入"
                                << int(FailureCode::Folder) << 0LL
                                << "无法创建文件夹 /a/b：已被链接或文件占用，不写入";
        QTest::newRow("verify") << "校验：文件已改动" << int(FailureCode::VerifyChanged) << 0LL << "";
        QTest::newRow("unknown words kept") << "某个旧原因" << int(FailureCode::Text) << 0LL << "某个旧原因";
    }
    void failureWordsOfOlderRecords() {
        QFETCH(QString, text);
        QFETCH(int, code);
        QFETCH(qint64, number);
        QFETCH(QString, detail);
        const PictureFailure failure = failureOfText(text);
        QCOMPARE(int(failure.code), code);
        QCOMPARE(failure.number, number);
        QCOMPARE(failure.detail, detail);
        QCOMPARE(failureText(failure), text);
    }

    // Galleries and the order their pictures end in, against the story the list must hear.
    // A gallery is "row:results", one letter per picture: s saved, f failed, u unreachable.
    // The order lists "gallery.picture" in the order the network finished them.
    void sequencer_data() {
        // The story is the list of events in a short form: "0=text" is the status of row 0, with
        // "done " before the text once the gallery is Done, "reset 3" sets the bar's maximum,
        // "step" moves it by one, and "end 0 2/1" closes row 0 with two saved and one failed.
        QTest::addColumn<QStringList>("galleries");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QStringList>("story");
        // Pictures 2 and 1 end first and add nothing to the two opening events. When picture 0
        // arrives, the other two are waiting behind it, and the rest of the story comes out at
        // once.
        QTest::newRow("three saved, finishing backwards")
            << QStringList{"0:sss"} << QStringList{"0.2", "0.1", "0.0"}
            << QStringList{"0= - ", "reset 3", "0=√ 0", "step",       "0=√ 1",
                           "step",  "0=√ 2",   "step",  "0=done √ 2", "end 0 3/0"};
        // The unreachable picture turns the row to failed without a step, and the saved one after
        // it steps without changing the row back. The bar ends at two of three.
        QTest::newRow("second unreachable: no step, failure stays")
            << QStringList{"0:sus"} << QStringList{"0.0", "0.2", "0.1"}
            << QStringList{"0= - ", "reset 3", "0=√ 0", "step", "0=失败", "step", "end 0 2/1"};
        QTest::newRow("last unreachable")
            << QStringList{"0:ssu"} << QStringList{"0.2", "0.0", "0.1"}
            << QStringList{"0= - ", "reset 3", "0=√ 0", "step", "0=√ 1", "step", "0=失败", "end 0 2/1"};
        // The gallery sits on row 4 but is number 0 in the order column, because pictures are
        // reported by the gallery's place in the sequence and events by its row.
        QTest::newRow("a failed picture steps; failure is told once")
            << QStringList{"4:fsf"} << QStringList{"0.0", "0.1", "0.2"}
            << QStringList{"4= - ", "reset 3", "4=失败", "step", "step", "step", "end 4 1/2"};
        // Even the opening events of the second gallery wait for the first to end, so the bar's
        // maximum is not changed under a gallery still being told.
        QTest::newRow("later gallery finishes first, told second")
            << QStringList{"0:ss", "1:s"} << QStringList{"1.0", "0.1", "0.0"}
            << QStringList{"0= - ",     "reset 2", "0=√ 0",   "step",  "0=√ 1", "step",       "0=done √ 1",
                           "end 0 2/0", "1= - ",   "reset 1", "1=√ 0", "step",  "1=done √ 0", "end 1 1/0"};
        // A gallery without pictures has nothing to wait for: once the one before it ends, it
        // opens, is done and closes in one go. The two blanks in "done  - " are the one after
        // "done" and the one that begins the dash text.
        QTest::newRow("gallery without pictures between")
            << QStringList{"0:s", "1:", "2:s"} << QStringList{"2.0", "0.0"}
            << QStringList{"0= - ", "reset 1", "0=√ 0",      "step",      "0=done √ 0", "end 0 1/0",
                           "1= - ", "reset 0", "1=done  - ", "end 1 0/0", "2= - ",      "reset 1",
                           "2=√ 0", "step",    "2=done √ 0", "end 2 1/0"};
    }
    void sequencer() {
        QFETCH(QStringList, galleries);
        QFETCH(QStringList, order);
        QFETCH(QStringList, story);
        ProgressSequencer s;
        std::vector<QString> results;
        QStringList told;
        // Takes the events gathered since the last call and adds them to the story so far. Taking
        // them also empties the sequencer's list, so no event is told twice.
        auto take = [&] {
            for (const DownloadEvent &e : s.takeEvents()) {
                switch (e.kind) {
                case DownloadEvent::Kind::ResetProgress:
                    told << QStringLiteral("reset %1").arg(e.maximum);
                    break;
                case DownloadEvent::Kind::StepProgress:
                    told << QStringLiteral("step");
                    break;
                case DownloadEvent::Kind::RowProgress:
                    told << QStringLiteral("%1=%2%3").arg(QString::number(e.row),
                                                          e.progress.state == GalleryProgress::State::Done
                                                              ? QStringLiteral("done ")
                                                              : QString(),
                                                          statusText(e.progress));
                    break;
                case DownloadEvent::Kind::GalleryFinished:
                    told << QStringLiteral("end %1 %2/%3")
                                .arg(QString::number(e.row), QString::number(e.saved),
                                     QString::number(e.failed));
                    break;
                }
            }
        };
        // The part after the colon has one letter per picture, and its length is the picture
        // count. "1:" splits into "1" and an empty text, hence a gallery with none.
        for (const QString &g : galleries) {
            const QStringList parts = g.split(':');
            results.push_back(parts[1]);
            addWholeGallery(s, parts[0].toInt(), int(parts[1].size()));
        }
        // Adding galleries already produces events, the first one's dash and the bar's maximum, so
        // they are taken before any picture is done.
        take();
        for (const QString &done : order) {
            const int gallery = done.section('.', 0, 0).toInt(), picture = done.section('.', 1).toInt();
            const QChar r = results[size_t(gallery)][picture];
            s.pictureDone(gallery, picture,
                          r == u's'   ? PictureResult::Saved
                          : r == u'u' ? PictureResult::Unreachable
                                      : PictureResult::Failed);
            take();
            // Nothing of a gallery may be told while an earlier picture is still out.
            QVERIFY(told.size() <= story.size());
            // After each picture, what has been told must be the beginning of the expected story.
            // This catches events out of order at the picture that caused them. That something
            // came too late shows in the full comparison after the loop.
            QCOMPARE(told, story.mid(0, told.size()));
        }
        QCOMPARE(told, story);
        QCOMPARE(s.galleriesFinished(), int(galleries.size()));
    }

    // Counts events where the table compares their text. The first gallery's opening pair is taken
    // before any picture ends, and both galleries then wait on one picture.
    void sequencerHoldsBackUntilTurn() {
        ProgressSequencer s;
        const int first = addWholeGallery(s, 0, 2);
        const int second = addWholeGallery(s, 1, 1);
        s.takeEvents();
        s.pictureDone(second, 0, PictureResult::Saved);
        s.pictureDone(first, 1, PictureResult::Saved);
        QVERIFY(s.takeEvents().empty());
        QCOMPARE(s.galleriesFinished(), 0);
        s.pictureDone(first, 0, PictureResult::Saved);
        // Six for each gallery. The first still owes two statuses, two steps, its done status and
        // its end. The second has its opening pair, one status, one step, its done status and its
        // end.
        QCOMPARE(s.takeEvents().size(), size_t(12));
        QCOMPARE(s.galleriesFinished(), 2);
        // The gallery has ended, so reporting one of its pictures again is an error and throws
        // instead of counting the picture twice.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, s.pictureDone(first, 0, PictureResult::Saved));
    }

    // Pictures saved one after another as "address digest"; after each, the pictures (by their
    // place in the sequence) that became suspect with it.
    void placeholderSpotter_data() {
        // A digest becomes suspect when one host has sent it for three different addresses. At
        // that moment all the pictures that had it so far are flagged together, and later ones are
        // flagged singly as they come. In the first row this gives nothing, nothing, "0 1 2", then
        // "3".
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<QStringList>("flagged");
        QTest::newRow("one picture for four addresses")
            << QStringList{"http://h/1 X", "http://h/2 X", "http://h/3 X", "http://h/4 X"}
            << QStringList{"", "", "0 1 2", "3"};
        QTest::newRow("a gallery repeating a picture at two addresses")
            << QStringList{"http://h/1 X", "http://h/2 X", "http://h/3 Y"} << QStringList{"", "", ""};
        QTest::newRow("one address listed three times")
            << QStringList{"http://h/1 X", "http://h/1 X", "http://h/1 X"} << QStringList{"", "", ""};
        // Pictures 0 and 1 share an address and count once, so the third address comes with
        // picture 3. Both are still flagged then, and picture 4 is flagged at once though its
        // address is an old one.
        QTest::newRow("a repeated address waits with the others")
            << QStringList{"http://h/1 X", "http://h/1 X", "http://h/2 X", "http://h/3 X", "http://h/1 X"}
            << QStringList{"", "", "", "0 1 2 3", "4"};
        QTest::newRow("the same bytes from three hosts")
            << QStringList{"http://a/1 X", "http://b/1 X", "http://c/1 X"} << QStringList{"", "", ""};
        // The port is left out when hosts are compared, but the three addresses still count as
        // different ones.
        QTest::newRow("a host on other ports is the same host")
            << QStringList{"http://h:81/1 X", "http://h:82/1 X", "http://h/1 X"}
            << QStringList{"", "", "0 1 2"};
        // Each digest is counted by itself: X reaches its third address at picture 4 and Y at
        // picture 5, and neither flags the other's pictures.
        QTest::newRow("two stand-ins of one host, interleaved")
            << QStringList{"http://h/1 X", "http://h/2 Y", "http://h/3 X",
                           "http://h/4 Y", "http://h/5 X", "http://h/6 Y"}
            << QStringList{"", "", "", "", "0 2 4", "1 3 5"};
        QTest::newRow("pictures without a digest")
            << QStringList{"http://h/1 -", "http://h/2 -", "http://h/3 -"} << QStringList{"", "", ""};
    }
    void placeholderSpotter() {
        QFETCH(QStringList, saved);
        QFETCH(QStringList, flagged);
        PlaceholderSpotter spotter;
        QStringList got;
        for (int i = 0; i < saved.size(); ++i) {
            const QStringList parts = saved[i].split(' ');
            // The dash in the table becomes an empty digest. Pictures without one must not be
            // taken for copies of each other.
            const QByteArray digest = parts[1] == u"-" ? QByteArray() : parts[1].toLatin1();
            QStringList positions;
            // The gallery number 7 is arbitrary and must come back unchanged. The position is the
            // picture's place in the sequence, which is what the table lists.
            for (const PlaceholderSpotter::Sighting &s : spotter.saved(parts[0].toLatin1(), digest, {7, i})) {
                QCOMPARE(s.gallery, 7);
                positions << QString::number(s.position);
            }
            got << positions.join(' ');
        }
        QCOMPARE(got, flagged);
    }

    // Digests seen once are kept sorted in bulk: one seen early in a long run still counts when
    // it comes back much later, from two more addresses, and digests of other hosts do not.
    void placeholderSpotterOverManyPictures() {
        PlaceholderSpotter spotter;
        constexpr int kPictures = 20000;
        // All addresses and digests differ, so nothing may be flagged. Picture i is placed in
        // gallery i / 10 at position i % 10, so number 5 is {0, 5} and number 19999 is {1999, 9},
        // as expected further down.
        for (int i = 0; i < kPictures; ++i) {
            const QByteArray n = QByteArray::number(i);
            QVERIFY(spotter.saved("http://h/" + n, "digest" + n, {i / 10, i % 10}).empty());
        }
        // Were hosts not kept apart, this would be the second address for digest5, and the next
        // line would wrongly be the third and flag it.
        QVERIFY(spotter.saved("http://other/x", "digest5", {9000, 0}).empty());
        QVERIFY(spotter.saved("http://h/again", "digest5", {9001, 0}).empty());
        using S = PlaceholderSpotter::Sighting;
        // The list goes back to the sighting from the start of the run, in the order the pictures
        // were saved. The one from the other host, {9000, 0}, is not in it.
        QCOMPARE(spotter.saved("http://h/third", "digest5", {9002, 3}),
                 (std::vector<S>{{0, 5}, {9001, 0}, {9002, 3}}));
        QCOMPARE(spotter.saved("http://h/fourth", "digest5", {9003, 1}), (std::vector<S>{{9003, 1}}));
        // The same address was used above with digest5. Addresses are counted per digest, so here
        // it is just the second for digest19999, the last digest the loop saved.
        QVERIFY(spotter.saved("http://h/again", "digest19999", {9004, 0}).empty());
        QCOMPARE(spotter.saved("http://h/third", "digest19999", {9005, 0}),
                 (std::vector<S>{{1999, 9}, {9004, 0}, {9005, 0}}));
        // 20 bytes or so per digest, not the hundreds its strings would take.
        QVERIFY2(spotter.bytesHeld() < size_t(kPictures) * 32,
                 qPrintable(QString::number(spotter.bytesHeld())));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDownloadRules)
#include "tst_downloadrules.moc"
