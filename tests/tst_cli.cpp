#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "catalogue/catalogue.h"
#include "cli/clioutput.h"
#include "cli/command.h"
#include "cli/runprinter.h"
#include "download/downloadrules.h"
#include "download/downloadrun.h"
#include "platform/workerpool.h"
#include "record/runhistory.h"
#include "record/runrecord.h"
#include "tests/support/downloadstory.h"
#include "tests/support/fixturetable.h"
#include "tests/support/recordedstate.h"
#include "tests/support/runendings.h"
#include "tests/support/testfiles.h"
#include "tests/support/testpictures.h"
#include "thumbnails/thumbnailcache.h"
#include "tools/pictureserver.h"

struct Run {
    int exitCode = -1;
    QByteArray out, err;
};

static Run cli(const QStringList &args, const QString &workDir = QDir::currentPath()) {
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(QStringLiteral(PELIX_CLI), args);
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// The demo catalogue with titles and an address changed in place, as UTF-16 of the same length the
// way the file stores them (the reader has no writer to make one): text that QString::arg would
// take for its own markers, and control characters a terminal would act on. Each title as
// pelix-cli must print it.
struct StrangeTitle {
    QString demo, strange, printed;
};
static const StrangeTitle kStrangeTitles[] = {
    {QStringLiteral("失联的相册"), QStringLiteral("%2%5x"), QStringLiteral("%2%5x")},
    {QStringLiteral("古镇小巷"), QStringLiteral("\x1b[2J"), QStringLiteral("\\x1b[2J")},
    {QStringLiteral("雪国列车"), QString::fromUtf16(u"Z\0e\r", 4), QStringLiteral("Z\\x00e\\r")},
    {QStringLiteral("海边日落"), QStringLiteral("%L1%"), QStringLiteral("%L1%")},
    {QStringLiteral("城市夜景"), QString::fromUtf16(u"%1\x7f\x9b"), QStringLiteral("%1\\x7f\\x9b")},
};
// The one picture on the closed port, at an address that holds markers too.
static const QString kStrangeAddress = QStringLiteral("http://127.0.0.1:9/demo/%1%%/3.jpg");

static QString strangeCatalogue(const QTemporaryDir &dir) {
    QByteArray bytes = readFile(demoCatalogue());
    auto replace = [&bytes](const QString &from, const QString &to) {
        const QByteArray a(reinterpret_cast<const char *>(from.utf16()), from.size() * 2);
        const QByteArray b(reinterpret_cast<const char *>(to.utf16()), to.size() * 2);
        const qsizetype found = bytes.count(a);
        bytes.replace(a, b);
        return a.size() == b.size() && found > 0;
    };
    for (const StrangeTitle &t : kStrangeTitles)
        if (!replace(t.demo, t.strange))
            return QString();
    if (!replace(QStringLiteral("http://127.0.0.1:9/demo/lost/"), kStrangeAddress.section('/', 0, 4) + '/'))
        return QString();
    const QString path = dir.filePath("strange.mdb");
    return writeFile(path, bytes) ? path : QString();
}

static QString printedTitle(const QString &title) {
    for (const StrangeTitle &t : kStrangeTitles)
        if (t.strange == title)
            return t.printed;
    return title;
}

// Bytes a terminal would act on, other than the newline ending each line and the tab between
// fields: C0 controls, DEL, and C1 controls in UTF-8.
static bool holdsControls(const QByteArray &text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto c = quint8(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f ||
            (c == 0xc2 && i + 1 < text.size() && quint8(text[i + 1]) >= 0x80 && quint8(text[i + 1]) <= 0x9f))
            return true;
    }
    return false;
}

// Fills `list` as the window's search for `keyword` does.
static bool listAsTheWindowDoes(const QString &catalogue, const QString &keyword, GalleryListModel &list) {
    WorkerPool pool;
    const auto db = std::make_shared<const Catalogue>(catalogue);
    GallerySearch search(pool, db, list);
    QSignalSpy done(&search, &GallerySearch::finished);
    search.query(keyword);
    return done.wait(10000);
}

// The user's data folder, and with it the record both this test and pelix-cli use, is `path`
// until the guard goes.
static auto dataHomeIn(const QString &path) {
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(path));
    return qScopeGuard([before] { qputenv("XDG_DATA_HOME", before); });
}

static QStringList linesOf(const QByteArray &text) {
    return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
}

// Whether a process started from `executable` is running (a zombie is not).
static bool readerRunning(const QString &executable) {
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString proc = it.next();
        if (QFile::symLinkTarget(proc + "/exe") != executable)
            continue;
        const QByteArray stat = readFile(proc + "/stat");
        const int end = stat.lastIndexOf(')');
        if (end > 0 && stat.mid(end + 2, 1) != "Z")
            return true;
    }
    return false;
}

class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir m_user;

    // One recorded run the record commands read: its folder, and what the expected lines are
    // filled with (%1 the folder, %2 its start as shown, %3 its start in ISO form, %4… the
    // pictures' addresses).
    QTemporaryDir m_dataHome;
    PictureServer m_server;
    bool m_recorded = false;
    QString m_runFolder;
    QStringList m_fills;

    void recordOneRun() {
        QVERIFY(m_server.start());
        auto home = dataHomeIn(m_dataHome.path());
        UniquePictures picture(m_server, "rc");
        const Urls a{picture("size=1000"), picture("status=404"), picture("size=1200")},
            b{picture("size=1300"), picture("size=1400")};
        WorkerPool pool;
        DownloadSettings settings = quickSettings();
        settings.retries = 0;
        DownloadRun run(pool, lookupOf({{"甲", a}, {"乙\t制表", b}}), m_dataHome.path(),
                        {{0, "甲", 4}, {1, "乙\t制表", 5}}, settings);
        m_runFolder = runToEnd(run).summary.runFolder;
        QVERIFY(!m_runFolder.isEmpty());
        const QDateTime started = RunRecord(RunRecord::defaultFile()).runs().front().started;
        m_fills =
            QStringList{m_runFolder, localTimeText(started), started.toLocalTime().toString(Qt::ISODate)};
        for (const Urls &urls : {a, b})
            for (const auto &url : urls)
                m_fills << *url;
        m_recorded = true;
    }

    // The run's summary as the ending of `kind` leaves it.
    static void checkSummary(const DownloadSummary &summary, const RunEndings::Expected &expected,
                             const QString &kind) {
        QCOMPARE(summary.ending(), expected.ending);
        if (expected.saved >= 0)
            QCOMPARE(summary.picturesSaved, expected.saved);
        else
            QVERIFY(summary.picturesSaved > 0);
        if (expected.failed >= 0)
            QCOMPARE(summary.picturesFailed, expected.failed);
        else
            QVERIFY(summary.picturesFailed > 0);
        QCOMPARE(!summary.recordError.isEmpty(), expected.recordError);
        QCOMPARE(summary.runFolder.isEmpty(), kind == u"no folder");
    }

    // The summary line printed at `summaryAt` of `lines`, and for a stopped run the two after it.
    static void checkSummaryLines(const QStringList &lines, qsizetype summaryAt,
                                  const DownloadSummary &summary, const QString &kind) {
        const QString summaryLine = lines[summaryAt];
        QVERIFY2(summaryLine.startsWith(QStringLiteral("组图 ")) &&
                     summaryLine.contains(QStringLiteral("已保存 %1 张，失败 %2 张")
                                              .arg(QString::number(summary.picturesSaved),
                                                   QString::number(summary.picturesFailed))),
                 qPrintable(summaryLine));
        QCOMPARE(summaryLine.contains(QStringLiteral("（已停止）")), kind == u"stopped");
        if (summary.runFolder.isEmpty())
            QVERIFY2(summaryLine.endsWith(QStringLiteral("，没有下载文件夹")), qPrintable(summaryLine));
        else
            QVERIFY(summaryLine.endsWith(QStringLiteral("，保存在 ") + summary.runFolder));
        if (kind == u"stopped") {
            static const QRegularExpression doneOfPlanned(QStringLiteral("^组图 [123] 个（共 3 个），"));
            QVERIFY2(doneOfPlanned.match(summaryLine).hasMatch(), qPrintable(summaryLine));
            QCOMPARE(lines[summaryAt + 1], QStringLiteral("pelix-cli: 下载已停止"));
            QCOMPARE(lines.last(), QStringLiteral("pelix-cli: 接着下载其余的图片：pelix-cli retry ") +
                                       CliOutput::shellQuoted(summary.runFolder));
        }
    }

private slots:
    void initTestCase() { keepUserFilesIn(m_user.path()); }

    // Whatever a title, an address or a message holds, pelix-cli prints it on one line, with
    // nothing a terminal acts on: control characters are written out, and a backslash doubled so
    // that what is written out cannot be mistaken for what was there.
    void escapedText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "山间晨雾"
                               << "山间晨雾";
        QTest::newRow("tab") << "a\tb"
                             << "a\\tb";
        QTest::newRow("newline") << "a\nb"
                                 << "a\\nb";
        QTest::newRow("backslash") << "a\\tb"
                                   << "a\\\\tb";
        QTest::newRow("all") << "\\\t\n"
                             << "\\\\\\t\\n";
        QTest::newRow("carriage return") << "100%\rdone"
                                         << "100%\\rdone";
        QTest::newRow("escape sequence") << "\x1b[2J\x1b]0;title\x07"
                                         << "\\x1b[2J\\x1b]0;title\\x07";
        QTest::newRow("NUL") << QString::fromUtf16(u"Z\0e", 3) << "Z\\x00e";
        QTest::newRow("other C0") << "\b\f\v\x01\x1f"
                                  << "\\x08\\x0c\\x0b\\x01\\x1f";
        QTest::newRow("DEL and C1") << QString::fromUtf16(u"a\x7f\x80\x9b\x9f") << "a\\x7f\\x80\\x9b\\x9f";
        QTest::newRow("printable neighbours")
            << QString::fromUtf16(u" ~\xa0\x2028") << QString::fromUtf16(u" ~\xa0\x2028");
        QTest::newRow("percent signs") << "%1%2%5x%L1%%"
                                       << "%1%2%5x%L1%%";
    }
    void escapedText() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(CliOutput::escaped(text), expected);
    }

    // Outside text holding what QString::arg would take for its own markers stays as it is in
    // every line pelix-cli prints, and so does each field after it.
    void linesKeepOutsideText_data() {
        QTest::addColumn<QString>("text");
        for (const char *text : {"%1", "%2%5x", "%L1", "%%", "%1%2%3", "a %9 b %10"})
            QTest::newRow(text) << QString::fromUtf8(text);
    }
    void linesKeepOutsideText() {
        QFETCH(QString, text);
        using namespace CliOutput;
        QCOMPARE(tsvLine({3, text, "12", {}}), "3\t" + text + "\t12");
        QCOMPARE(tsvLine({3, "t", text, {}}), "3\tt\t" + text);
        QCOMPARE(tableLine({3, text, "12", {}}, 5, 4), "    3    12  " + text);
        QCOMPARE(galleryLine(7, text, 3, 2), "7\t" + text + "\t已保存 3\t失败 2");
        QCOMPARE(failureLine(7, text, 4, "http://h/" + text, text + "!"),
                 "失败\t7\t" + text + "\t第 4 张\thttp://h/" + text + "\t" + text + "!");
        QCOMPARE(summaryLine(2, 5, 1, true, "/run/" + text),
                 QStringLiteral("组图 2 个，已保存 5 张，失败 1 张（已停止），保存在 /run/") + text);
        QCOMPARE(errorLine(text), "pelix-cli: " + text);
    }

    // The command that goes on after a stop takes the run folder as one word of the shell,
    // whatever the folder is called.
    void folderQuotedForTheShell_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "/home/me/CaChe/20261215165148"
                               << "/home/me/CaChe/20261215165148";
        QTest::newRow("space") << "/home/my pictures/CaChe/1"
                               << "'/home/my pictures/CaChe/1'";
        QTest::newRow("quote") << "/home/it's/CaChe/1"
                               << "'/home/it'\\''s/CaChe/1'";
        QTest::newRow("shell signs") << "/a/$(rm x);`y`*"
                                     << "'/a/$(rm x);`y`*'";
        QTest::newRow("Chinese") << QStringLiteral("/图片/CaChe/1") << QStringLiteral("'/图片/CaChe/1'");
    }
    void folderQuotedForTheShell() {
        QFETCH(QString, folder);
        QFETCH(QString, quoted);
        QCOMPARE(CliOutput::shellQuoted(folder), quoted);
        QProcess shell;
        shell.start("sh", {"-c", "printf %s " + quoted});
        QVERIFY(shell.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), folder);
    }

    void searchTsvMatchesTheWindowsList_data() {
        QTest::addColumn<QString>("keyword");
        QTest::newRow("all") << "";
        QTest::newRow("case-blind") << "ABC";
        QTest::newRow("quote") << "'";
        QTest::newRow("none") << "zzz";
    }
    void searchTsvMatchesTheWindowsList() {
        QFETCH(QString, keyword);
        GalleryListModel list;
        QVERIFY(listAsTheWindowDoes(fixture("catalogue-edge.mdb"), keyword, list));

        const Run run = cli({"search", "--tsv", "--catalogue", fixture("catalogue-edge.mdb"), keyword});
        QCOMPARE(run.exitCode, 0);
        QStringList expected;
        for (const ListedGallery &row : list.rows())
            expected << QString::number(row.number) + '\t' + row.title + '\t' + row.count;
        const QString out = QString::fromUtf8(run.out);
        QStringList lines = out.split('\n');
        QCOMPARE(lines.takeLast(), QString()); // every line ends with a newline
        QCOMPARE(lines, expected);
        QCOMPARE(
            QString::fromUtf8(run.err).trimmed(),
            QStringLiteral("组图数：%1  图片数：%2").arg(list.galleriesCounter(), list.picturesCounter()));
    }

    // The real program, from a catalogue whose titles and one address hold markers and control
    // characters: the search table, --tsv, the gallery and failure lines and the summary keep
    // every field whole and in its place, and nothing reaches the terminal raw.
    void strangeTitlesPrintedWhole() {
        QTemporaryDir work;
        const QString catalogue = strangeCatalogue(work);
        QVERIFY(!catalogue.isEmpty());
        GalleryListModel list;
        QVERIFY(listAsTheWindowDoes(catalogue, QString(), list));
        QCOMPARE(list.rowCount(), 8);
        QStringList tsv, table, galleries;
        for (const ListedGallery &row : list.rows()) {
            const QString number = QString::number(row.number), title = printedTitle(row.title);
            tsv << number + '\t' + title + '\t' + row.count;
            table << QString(4 - number.size(), ' ') + number + "     " + row.count + "  " + title;
            const bool lost = row.title == kStrangeTitles[0].strange;
            galleries << number + '\t' + title + "\t已保存 " +
                             QString::number(row.count.toInt() - (lost ? 1 : 0)) + "\t失败 " +
                             (lost ? "1" : "0");
        }
        QCOMPARE(list.rows().front().title, kStrangeTitles[0].strange);

        const Run tsvRun = cli({"search", "--tsv", "--catalogue", catalogue, ""}, work.path());
        QCOMPARE(tsvRun.exitCode, 0);
        QVERIFY2(!holdsControls(tsvRun.out), tsvRun.out.constData());
        QCOMPARE(QString::fromUtf8(tsvRun.out), tsv.join('\n') + '\n');
        const Run tableRun = cli({"search", "--catalogue", catalogue, ""}, work.path());
        QCOMPARE(tableRun.exitCode, 0);
        QVERIFY2(!holdsControls(tableRun.out), tableRun.out.constData());
        QStringList tableLines = QString::fromUtf8(tableRun.out).split('\n');
        QCOMPARE(tableLines.mid(1, 8), table);

        QString error;
        const auto demo = startDemoPictures(0, &error, catalogue);
        QVERIFY2(demo, qPrintable(error));
        const Run run = cli({"download", "--jobs", "4", "--catalogue", demo->catalogue(), ""}, work.path());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(!holdsControls(run.out), run.out.constData());
        QVERIFY2(!holdsControls(run.err), run.err.constData());
        QStringList lines = QString::fromUtf8(run.out).split('\n');
        QCOMPARE(lines.takeLast(), QString());
        const QString summary = lines.takeLast();
        QCOMPARE(lines, galleries);
        const QStringList runs = QDir(work.filePath("CaChe")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(runs.size(), 1);
        QCOMPARE(summary, QStringLiteral("组图 8 个，已保存 46 张，失败 1 张，保存在 ") +
                              QDir(work.path()).canonicalPath() + "/CaChe/" + runs.first());
        QCOMPARE(QString::fromUtf8(run.err),
                 "失败\t1\t%2%5x\t第 3 张\t" + kStrangeAddress + "\t无法连接服务器\n");
    }

    void badArguments_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no command") << QStringList{};
        QTest::newRow("unknown command") << QStringList{"fetch", "x"};
        QTest::newRow("unknown option") << QStringList{"search", "--bogus", "x"};
        QTest::newRow("no keyword") << QStringList{"search"};
        QTest::newRow("two keywords") << QStringList{"search", "a", "b"};
        QTest::newRow("bad jobs") << QStringList{"download", "--jobs", "0", "x"};
        QTest::newRow("jobs not a number") << QStringList{"download", "--jobs", "many", "x"};
        QTest::newRow("retry without a folder") << QStringList{"retry"};
        QTest::newRow("retry of an empty folder name") << QStringList{"retry", ""};
        QTest::newRow("retry of what is not a folder")
            << QStringList{"retry", QStringLiteral(PELIX_FIXTURES "/catalogue-edge.tsv")};
        QTest::newRow("retry with a catalogue") << QStringList{"retry", "--catalogue", "x.mdb", "CaChe/x"};
        QTest::newRow("reuse when searching") << QStringList{"search", "--reuse-saved", "x"};
        QTest::newRow("proxy when searching")
            << QStringList{"search", "--proxy", "http://127.0.0.1:3128", "x"};
        QTest::newRow("proxy without a scheme") << QStringList{"download", "--proxy", "127.0.0.1:3128", "x"};
        QTest::newRow("proxy of another kind")
            << QStringList{"retry", "--proxy", "ftp://127.0.0.1", "CaChe/x"};
        QTest::newRow("missing catalogue")
            << QStringList{"search", "--catalogue", "/nonexistent/data.mdb", "x"};
        QTest::newRow("not a catalogue") << QStringList{
            "download", "--catalogue", QStringLiteral(PELIX_FIXTURES "/catalogue-edge.tsv"), "x"};
    }
    void badArguments() {
        QFETCH(QStringList, args);
        QTemporaryDir work;
        const Run run = cli(args, work.path());
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.err.count('\n'), 1); // one line
        QVERIFY(!QFileInfo::exists(work.filePath("CaChe")));
    }

    // --proxy takes the place of the settings' proxy: a download through one that is not there
    // fails every picture saying so, for download and for retry alike.
    void proxyFromTheCommandLine() {
        QTemporaryDir work;
        const QStringList proxy{"--proxy", "socks5h://user:pw@127.0.0.1:9"};
        const Run run =
            cli(QStringList{"download", "--catalogue", demoCatalogue()} + proxy + QStringList{"古镇"},
                work.path());
        QCOMPARE(run.exitCode, 1);
        const QStringList failures =
            QString::fromUtf8(run.err).split('\n').filter(QRegularExpression("^失败\t"));
        QCOMPARE(failures.size(), 5);
        for (const QString &line : failures)
            QVERIFY2(line.endsWith("\t代理服务器不可用"), qPrintable(line));
        const QString folder =
            QDir(work.filePath("CaChe")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        const Run again = cli(QStringList{"retry"} + proxy + QStringList{"CaChe/" + folder}, work.path());
        QVERIFY2(again.exitCode == 1, again.err.constData());
        QCOMPARE(
            QString::fromUtf8(again.err).split('\n', Qt::SkipEmptyParts).filter("\t代理服务器不可用").size(),
            5);
    }

    // A password in a proxy address is never printed: not in the refusal of --proxy, nor in the
    // warning about the proxy setting.
    void proxyPasswordsNotPrinted() {
        QTemporaryDir config, work;
        QVERIFY(QDir().mkpath(config.filePath("pelix")));
        QVERIFY(writeFile(config.filePath("pelix/pelix.conf"),
                          "[download]\nproxy=ftp://alice:S3cretPW@proxy.lan:3128\n"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        const QStringList empty{"--catalogue", fixture("catalogue-empty.mdb"), ""};
        for (const QStringList &args :
             {QStringList{"download", "--proxy", "ftp://alice:S3cretPW@proxy.lan:3128"} + empty,
              QStringList{"download"} + empty}) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.setWorkingDirectory(work.path());
            p.start(QStringLiteral(PELIX_CLI), args);
            QVERIFY(p.waitForFinished(30000));
            const QString printed = QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
            QVERIFY2(printed.contains("ftp://alice:***@proxy.lan:3128 无效"), qPrintable(printed));
            QVERIFY2(!printed.contains("S3cret"), qPrintable(printed));
        }
    }

    // --help: the commands' forms, then a block in Chinese, then one in English, wrapped to the
    // terminal's width where a line may break: never inside a word, an option or a number. --jobs
    // shows what it is when not given: maxTransfers of pelix.conf.
    void helpAndVersion_data() {
        QTest::addColumn<int>("columns");
        for (int columns : {50, 80, 120, 200})
            QTest::addRow("%d columns", columns) << columns;
    }
    void helpAndVersion() {
        QFETCH(int, columns);
        QTemporaryDir config;
        QVERIFY(QDir().mkpath(config.filePath("pelix")));
        QVERIFY(writeFile(config.filePath("pelix/pelix.conf"), "[download]\nmaxTransfers=3\n"));
        const auto help = [&](int width) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_CONFIG_HOME", config.path());
            env.insert("COLUMNS", QString::number(width));
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(PELIX_CLI), {"--help"});
            return p.waitForFinished(30000) && p.exitCode() == 0
                       ? QString::fromUtf8(p.readAllStandardOutput())
                       : QString();
        };
        const QString text = help(columns), unwrapped = help(1000);
        QVERIFY(text.startsWith("pelix-cli search"));
        QVERIFY(text.contains("pelix-cli download"));
        QVERIFY(unwrapped.contains(QStringLiteral("同时下载的图片数（默认 3，")));
        QVERIFY(unwrapped.contains(QStringLiteral("pictures in flight at once (default 3,")));
        const auto isWide = [](QChar c) { return c.unicode() >= 0x2E80 && c.unicode() <= 0xFFE6; };
        const auto width = [&](const QString &line) {
            int w = 0;
            for (QChar c : line)
                w += isWide(c) ? 2 : 1;
            return w;
        };
        // The Latin words, options and numbers are the same as unwrapped: none was cut.
        static const QRegularExpression latin(QStringLiteral("[A-Za-z0-9_.:/${}~<>@+-]+"));
        const auto words = [&](const QString &t) {
            QStringList found;
            for (const QRegularExpressionMatch &m : latin.globalMatch(t))
                found << m.captured();
            return found;
        };
        QCOMPARE(words(text), words(unwrapped));
        const QStringList lines = text.split('\n');
        const qsizetype chinese = lines.indexOf(QStringLiteral("命令：")),
                        english = lines.indexOf("Commands:");
        QVERIFY(chinese > 0 && english > chinese);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString &line = lines[i];
            // A line longer than the terminal is one unbreakable word after its indent.
            QVERIFY2(width(line) <= columns || !line.trimmed().contains(' '), qPrintable(line));
            const bool hasWide = std::any_of(line.begin(), line.end(), isWide);
            if (i > chinese && i < english && !line.isEmpty())
                QVERIFY2(hasWide || line.trimmed().startsWith("${"), qPrintable(line));
            // The English block quotes what a failure line looks like, Chinese words and all.
            if (i > english) {
                QString prose = line;
                prose.remove(QStringLiteral("失败"))
                    .remove(QStringLiteral("第"))
                    .remove(QStringLiteral("张"));
                QVERIFY2(std::none_of(prose.begin(), prose.end(), isWide), qPrintable(line));
            }
        }
        const Run version = cli({"--version"});
        QCOMPARE(version.exitCode, 0);
        QVERIFY(version.out.startsWith("pelix-cli "));
    }

    void downloadWithOneUnreachablePicture() {
        QString error;
        const auto demo = startDemoPictures(0, &error);
        QVERIFY2(demo, qPrintable(error));
        QTemporaryDir work;
        const Run run = cli({"download", "--jobs", "4", "--catalogue", demo->catalogue(), ""}, work.path());
        QCOMPARE(run.exitCode, 1);
        const QStringList lines = QString::fromUtf8(run.out).trimmed().split('\n');
        QCOMPARE(lines.size(), 9); // a line per gallery, then the summary
        QCOMPARE(lines[0], QStringLiteral("1\t失联的相册\t已保存 2\t失败 1"));
        const QStringList runs = QDir(work.filePath("CaChe")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(runs.size(), 1);
        const QString runFolder = work.filePath("CaChe/" + runs.first());
        QCOMPARE(lines.last(),
                 QStringLiteral("组图 8 个，已保存 46 张，失败 1 张，保存在 %1").arg(runFolder));
        const QStringList files = filesBelow(runFolder);
        QCOMPARE(files.size(), 46);
        QVERIFY(files.contains(QStringLiteral("失联的相册/1.jpg")));
        QVERIFY(files.contains(QStringLiteral("失联的相册/2.jpg")));
        QVERIFY(!files.contains(QStringLiteral("失联的相册/3.jpg")));
        QFile saved(runFolder + QStringLiteral("/古镇小巷/2.jpg"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), demoPictureJpeg(QByteArray("7"), 2));
        // The picture that failed, on standard error: gallery number, title, picture, address, why.
        QCOMPARE(QString::fromUtf8(run.err),
                 QStringLiteral(
                     "失败\t1\t失联的相册\t第 3 张\thttp://127.0.0.1:9/demo/lost/3.jpg\t无法连接服务器\n"));
    }

    // As it goes, a download makes the thumbnails of what it saved (both sizes a preview reads)
    // into the user's thumbnail cache, through the module pelix-cli loads for them; with
    // thumbnails=false it makes none. The run is held at its second gallery meanwhile.
    void thumbnailsOfSavedPictures_data() {
        QTest::addColumn<bool>("thumbnails");
        QTest::newRow("by default") << true;
        QTest::newRow("thumbnails=false") << false;
    }
    void thumbnailsOfSavedPictures() {
        QFETCH(bool, thumbnails);
        QString error;
        const auto demo = startDemoPictures(0, &error);
        QVERIFY2(demo, qPrintable(error));
        QTemporaryDir work, config, cache;
        QVERIFY(QDir().mkpath(config.filePath("pelix")));
        if (!thumbnails)
            QVERIFY(writeFile(config.filePath("pelix/pelix.conf"), "[download]\nthumbnails=false\n"));
        demo->server().hold("/demo/7/"); // 古镇小巷, after 失联的相册
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        env.insert("XDG_CACHE_HOME", cache.path());
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(work.path());
        p.start(QStringLiteral(PELIX_CLI), {"download", "--jobs", "1", "--catalogue", demo->catalogue(), ""});
        QVERIFY(p.waitForStarted());
        auto finish = qScopeGuard([&] {
            demo->server().release();
            p.waitForFinished(60000);
        });
        // The first gallery's second picture, once saved.
        const auto saved = [&work](int n) {
            const QStringList runs =
                QDir(work.filePath("CaChe")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            const QString file = runs.isEmpty()
                                     ? QString()
                                     : work.filePath("CaChe/" + runs.first() + "/失联的相册/%1.jpg").arg(n);
            return QFileInfo::exists(file) ? file : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!saved(2).isEmpty(), 30000);
        const ThumbnailCache store(cache.filePath("thumbnails"));
        const auto thumbnailed = [&](const QString &picture) {
            const std::optional<qint64> mtime = ThumbnailCache::mtimeOf(picture);
            if (!mtime)
                return false;
            for (const auto size : {ThumbnailCache::Size::Normal, ThumbnailCache::Size::Large}) {
                const std::optional<QImage> image = store.read(picture, *mtime, size);
                if (!image || qMax(image->width(), image->height()) != int(size))
                    return false;
            }
            return true;
        };
        if (thumbnails)
            QTRY_VERIFY_WITH_TIMEOUT(thumbnailed(saved(1)) && thumbnailed(saved(2)), 60000);
        finish.dismiss();
        demo->server().release();
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1); // the picture on the closed port
        if (!thumbnails)
            QVERIFY(!QFileInfo::exists(cache.filePath("thumbnails")));
        const QByteArray said = p.readAllStandardError();
        QVERIFY2(said.startsWith("失败\t1\t失联的相册\t第 3 张\t") && said.count('\n') == 1,
                 said.constData());
    }

    // On a terminal: a bar that moves picture by picture with the pictures per second, each
    // failed picture on a line of its own above the bar, then the summary.
    void terminalShowsABarAndFailuresAboveIt() {
        QString error;
        const auto demo = startDemoPictures(40, &error);
        QVERIFY2(demo, qPrintable(error));
        QTemporaryDir work;
        // Everything the child needs is made before the fork: after it, only chdir and exec.
        const QByteArray program = QByteArrayLiteral(PELIX_CLI), folder = QFile::encodeName(work.path());
        const QByteArray catalogue = QFile::encodeName(demo->catalogue());
        std::vector<QByteArray> environment;
        for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList())
            environment.push_back(e.toLocal8Bit());
        std::vector<char *> envp;
        for (QByteArray &e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const char *argv[] = {"pelix-cli",           "download", "--jobs", "2", "--catalogue",
                              catalogue.constData(), "",         nullptr};
        winsize size{24, 100, 0, 0};
        int terminal = -1;
        const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
        QVERIFY(pid >= 0);
        if (pid == 0) {
            if (::chdir(folder.constData()) == 0)
                ::execve(program.constData(), const_cast<char **>(argv), envp.data());
            ::_exit(127);
        }
        QByteArray screen;
        char buffer[4096];
        for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0)
                screen.append(buffer, n);
        ::close(terminal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 1);
        const QString text = QString::fromUtf8(screen);
        // Redrawn in place many times, with a rate.
        QVERIFY2(text.count('\r') > 20, qPrintable(text.left(400)));
        QVERIFY(text.contains(QStringLiteral("张/秒")));
        QVERIFY(text.contains(QStringLiteral("8/8 组图  47/47 张")));
        // The failure: the bar cleared, the line, and the bar drawn again below it.
        const QString failure = QStringLiteral(
            "\r\x1b[K失败\t1\t失联的相册\t第 3 张\thttp://127.0.0.1:9/demo/lost/3.jpg\t无法连接服务器");
        const qsizetype at = text.indexOf(failure);
        QVERIFY2(at >= 0, qPrintable(text.left(600)));
        QVERIFY(text.indexOf(QStringLiteral("组图"), at + failure.size()) > at);
        QVERIFY(text.trimmed().endsWith(
            QStringLiteral("组图 8 个，已保存 46 张，失败 1 张，保存在 %1")
                .arg(QDir(work.path()).canonicalPath() + "/CaChe/" +
                     QDir(work.filePath("CaChe")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).first())));
    }

    // Two picture servers listening on one port (the demo's, say) would split its connections
    // between them, and a download would save whatever the other one serves, taking it for the
    // picture: a port that is taken is refused.
    void aPortInUseIsNeverShared() {
        PictureServer first;
        QString error;
        QVERIFY2(first.start(&error), qPrintable(error));
        PictureServer::Options options;
        options.port = first.port();
        PictureServer second(options);
        QVERIFY(!second.start(&error));
        QVERIFY2(error.startsWith(QStringLiteral("cannot listen on 127.0.0.1:%1: ").arg(first.port())),
                 qPrintable(error));
    }

    // Killed outright in the middle of a run, the run is completed by `retry` from the record:
    // every picture byte for byte in its place, no partial file left, and the one picture that
    // cannot be had still named. Then there is nothing more to fetch, and a folder the record
    // does not know is a usage error.
    void retryCompletesARunKilledMidway() {
        QString error;
        const auto demo = startDemoPictures(150, &error);
        QVERIFY2(demo, qPrintable(error));
        QTemporaryDir work;
        QProcess p;
        p.setWorkingDirectory(work.path());
        p.start(QStringLiteral(PELIX_CLI), {"download", "--jobs", "3", "--catalogue", demo->catalogue(), ""});
        QVERIFY(p.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            filesBelow(work.filePath("CaChe")).filter(QRegularExpression("\\.jpg$")).size() >= 8, 20000);
        p.kill(); // SIGKILL: no chance to tidy up
        QVERIFY(p.waitForFinished(30000));
        const QStringList runs = QDir(work.filePath("CaChe")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(runs.size(), 1);
        const QString runFolder = work.filePath("CaChe/" + runs.first());
        QVERIFY(filesBelow(runFolder).size() < 46);

        // Listed as a run whose program died, until it is completed.
        const auto stateOf = [&] {
            for (const QString &line : linesOf(cli({"runs", "--tsv"}).out))
                if (line.endsWith('\t' + runFolder))
                    return line.section('\t', 1, 1);
            return QString();
        };
        QCOMPARE(stateOf(), QStringLiteral("interrupted"));
        const Run retry = cli({"retry", runFolder}, work.path());
        QCOMPARE(retry.exitCode, 1); // the picture on the closed port
        QCOMPARE(stateOf(), QStringLiteral("incomplete"));
        // Each gallery line carries the number the download's listing gave it.
        QHash<QString, QString> numbers;
        for (const QString &line :
             QString::fromUtf8(cli({"search", "--tsv", "--catalogue", demoCatalogue(), ""}).out)
                 .split('\n', Qt::SkipEmptyParts))
            numbers.insert(line.section('\t', 1, 1), line.section('\t', 0, 0));
        const QStringList retried = QString::fromUtf8(retry.out).split('\n', Qt::SkipEmptyParts);
        QVERIFY(retried.size() >= 2);
        for (const QString &line : retried.mid(0, retried.size() - 1))
            QCOMPARE(line.section('\t', 0, 0), numbers.value(line.section('\t', 1, 1)));
        QCOMPARE(QString::fromUtf8(retry.err).count(QStringLiteral("失败\t")), 1);
        QVERIFY2(QString::fromUtf8(retry.err).contains(QStringLiteral("失联的相册\t第 3 张")),
                 retry.err.constData());
        const FixtureTable table = FixtureTable::load(fixture("catalogue-demo.tsv"));
        QHash<QString, int> pictures;
        QStringList expected;
        for (const auto &row : table.rows) {
            const QString title = *row[size_t(table.column("pxtitle"))];
            const QString url = *row[size_t(table.column("pximg"))];
            const int n = ++pictures[title];
            if (url.startsWith(QLatin1String("http://127.0.0.1:9/")))
                continue;
            const QString file = title + QStringLiteral("/%1.jpg").arg(n);
            expected << file;
            QVERIFY2(readFile(runFolder + "/" + file) == demoPictureJpeg(url.section('/', 4, 4).toUtf8(), n),
                     qPrintable(file));
        }
        expected.sort();
        QCOMPARE(filesBelow(runFolder), expected); // nothing else: no partial file

        const Run again = cli({"retry", runFolder}, work.path());
        QVERIFY2(again.exitCode == 1, again.err.constData());
        QVERIFY(again.out.contains(QByteArray("已保存 0 张，失败 1 张")));
        const Run unknown = cli({"retry", work.filePath("CaChe/nothing-here")}, work.path());
        QCOMPARE(unknown.exitCode, 2);
        QCOMPARE(unknown.err.count('\n'), 1);
    }

    // However a run ends, the command line says why and then prints the summary with the run
    // folder, numbers galleries as the listing did, and exits with the status the ending deserves.
    void everyEndingPrintsItsSummary_data() {
        QTest::addColumn<QString>("kind");
        for (const QString &kind : RunEndings::kinds)
            QTest::newRow(qPrintable(kind)) << kind;
    }
    void everyEndingPrintsItsSummary() {
        QFETCH(QString, kind);
        PictureServer server;
        QVERIFY(server.start());
        QTemporaryDir work;
        DownloadSettings settings;
        settings.retries = 0;
        settings.recordFile = work.filePath("runs.sqlite");
        QString skip;
        auto undo = qScopeGuard(RunEndings::arrange(kind, work.path(), settings.recordFile, &skip));
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        const QStringList titles{"甲", "乙%1", "丙"};
        const RunEndings::Expected expected = RunEndings::expected(kind, int(titles.size()));
        WorkerPool pool;
        // Numbered as a listing with gaps numbered them.
        DownloadRun run(pool, RunEndings::lookup(kind, server, titles), work.path(),
                        {{0, titles[0], 4}, {1, titles[1], 5}, {2, titles[2], 7}}, settings);
        // One stream for both, to see the order a terminal shows them in.
        FILE *stream = std::tmpfile();
        QVERIFY(stream);
        auto closeStream = qScopeGuard([stream] { std::fclose(stream); });
        RunPrinter printer(run, {stream, stream, false}, int(titles.size()), 0, false);
        QSignalSpy done(&printer, &RunPrinter::done), finished(&run, &DownloadRun::finished);
        QObject::connect(&run, &DownloadRun::galleryFinished, [&](int row) {
            if (row == 0 && expected.stopAfterFirstGallery)
                run.stop();
        });
        run.start();
        QVERIFY(done.wait(60000));
        // The run's job has returned: a second ending it had posted would be waiting, and runs here.
        QTRY_COMPARE_WITH_TIMEOUT(pool.running(), size_t(0), 60000);
        QCoreApplication::processEvents();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(done.size(), 1);
        const auto summary = finished.first().first().value<DownloadSummary>();
        checkSummary(summary, expected, kind);
        if (QTest::currentTestFailed())
            return;

        std::rewind(stream);
        QByteArray bytes(1 << 20, 0);
        bytes.resize(qsizetype(std::fread(bytes.data(), 1, size_t(bytes.size()), stream)));
        const QStringList lines = QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
        // The summary is the last line on standard output; a stopped run says how many galleries
        // it did of those planned, and after the stop's message the command that goes on.
        const qsizetype summaryAt = lines.size() - (kind == u"stopped" ? 3 : 1);
        QVERIFY2(summaryAt >= 0, qPrintable(lines.join('\n')));
        checkSummaryLines(lines, summaryAt, summary, kind);
        if (QTest::currentTestFailed())
            return;
        if (expected.ending == RunEnding::Failed) {
            const qsizetype errorAt = lines.indexOf("pelix-cli: " + summary.error);
            QVERIFY2(errorAt >= 0 && errorAt < summaryAt, qPrintable(lines.join('\n')));
            QVERIFY2(summary.error.contains(expected.errorHas), qPrintable(summary.error));
        }
        if (expected.recordError)
            QVERIFY(lines.contains("pelix-cli: " + summary.recordError));
        const int status = done.first().first().toInt();
        QCOMPARE(status, expected.ending == RunEnding::Stopped  ? interruptedExit(SIGINT)
                         : expected.ending == RunEnding::Failed ? int(SomeFailed)
                         : summary.picturesFailed > 0           ? int(SomeFailed)
                                                                : int(Ok));
        // The first gallery's line carries the listing's number. A full disk may end the run while
        // that gallery's pictures are still on their way (on a busy machine they can be the last
        // served); every other ending comes after it.
        if (kind != u"no folder" && kind != u"disk full")
            QVERIFY2(lines.contains(QStringLiteral("4\t甲\t已保存 3\t失败 0")), qPrintable(lines.join('\n')));
        if (kind == u"completed")
            QVERIFY(lines.contains(
                QStringLiteral("失败\t5\t乙%1\t第 2 张\t") +
                pictureOn(server, "end-" + QByteArray::number(qHash(kind), 16) + "-1-1", "status=404") +
                QStringLiteral("\tHTTP 404")));
    }

    // A wrong value in pelix.conf is said once on standard error, and the download goes on with
    // the default.
    void wrongSettingSaidOnce() {
        QTemporaryDir config, work;
        QVERIFY(QDir().mkpath(config.filePath("pelix")));
        QFile conf(config.filePath("pelix/pelix.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[download]\nmaxTransfers=banana\nretries=1\n");
        conf.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(work.path());
        p.start(QStringLiteral(PELIX_CLI), {"download", "--catalogue", fixture("catalogue-empty.mdb"), ""});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        const QString said =
            QStringLiteral(
                "pelix-cli: %1：maxTransfers=banana 无效（应为 1 到 64 之间的整数），已改用默认值 8\n")
                .arg(conf.fileName());
        QCOMPARE(err.count(said), 1);
        QCOMPARE(err, said);
        QVERIFY(p.readAllStandardOutput().contains("组图 0 个"));
    }

    // Without --catalogue: data.mdb beside the program, else the user's own under XDG_DATA_HOME
    // (by default ~/.local/share); a missing catalogue is looked for in both and both are named.
    void catalogueBesideProgramOrUsers_data() {
        QTest::addColumn<QString>("beside");
        QTest::addColumn<QString>("users");
        QTest::addColumn<bool>("xdgDataHome");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("rows");
        QTest::newRow("user's, XDG_DATA_HOME") << "" << demoCatalogue() << true << 0 << 8;
        QTest::newRow("user's, under HOME") << "" << demoCatalogue() << false << 0 << 8;
        QTest::newRow("beside the program wins")
            << fixture("catalogue-empty.mdb") << demoCatalogue() << true << 0 << 0;
        QTest::newRow("beside the program alone") << demoCatalogue() << "" << false << 0 << 8;
        QTest::newRow("neither") << ""
                                 << "" << true << 2 << 0;
    }
    void catalogueBesideProgramOrUsers() {
        QFETCH(QString, beside);
        QFETCH(QString, users);
        QFETCH(bool, xdgDataHome);
        QFETCH(int, exitCode);
        QFETCH(int, rows);
        // A copy of the build's program folder, without its data.mdb.
        QTemporaryDir programs, home, dataHome;
        const QString builtIn = QFileInfo(QStringLiteral(PELIX_CLI)).absolutePath();
        for (const QString name : {"pelix-cli", "pelix-catalogue-reader"}) {
            QVERIFY(QFile::copy(builtIn + "/" + name, programs.filePath(name)));
            QVERIFY(QFile::setPermissions(programs.filePath(name), QFile::permissions(builtIn + "/" + name)));
        }
        const QString besidePath = programs.filePath("data.mdb");
        const QString usersPath =
            (xdgDataHome ? dataHome.path() : home.filePath(".local/share")) + "/pelix/data.mdb";
        if (!beside.isEmpty())
            QVERIFY(QFile::copy(beside, besidePath));
        if (!users.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(usersPath).path()));
            QVERIFY(QFile::copy(users, usersPath));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.remove("XDG_DATA_HOME");
        if (xdgDataHome)
            env.insert("XDG_DATA_HOME", dataHome.path());
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home.path());
        p.start(programs.filePath("pelix-cli"), {"search", "--tsv", ""});
        QVERIFY(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), exitCode);
        QCOMPARE(out.count('\n'), rows);
        if (exitCode == 2) {
            QVERIFY2(err.contains(besidePath) && err.contains(usersPath), qPrintable(err));
            QCOMPARE(err.count('\n'), 1);
        }
    }

    // Every signal that would end the program is a stop, sent as a terminal or a session sends
    // it, to the whole process group, at each moment of a download: while the catalogue is read
    // (by a reader slowed down for the purpose), and while pictures are on their way. Always
    // 128 + the signal's number and a message saying so, never one that blames the catalogue;
    // during the transfers the summary, and a record that says the run has ended; nothing
    // half-written, no reader left running. Also with a caFile that names a FIFO nobody writes to
    // (which once held the run in open()).
    void stopSignalAtAnyMoment_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("whileReading");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("caFileFifo");
        const std::pair<int, const char *> stops[] = {{SIGINT, "已中断（Ctrl-C）"},
                                                      {SIGTERM, "已中断（收到终止信号 SIGTERM）"},
                                                      {SIGHUP, "已中断（终端已关闭，SIGHUP）"},
                                                      {SIGQUIT, "已中断（收到退出信号 SIGQUIT）"}};
        for (const auto &[signal, message] : stops) {
            QTest::addRow("SIG%s, reading the catalogue", sigabbrev_np(signal))
                << signal << true << QString::fromUtf8(message) << false;
            QTest::addRow("SIG%s, transferring", sigabbrev_np(signal))
                << signal << false << QString::fromUtf8(message) << false;
        }
        QTest::addRow("SIGINT, transferring, caFile a FIFO")
            << SIGINT << false << QStringLiteral("已中断（Ctrl-C）") << true;
    }
    void stopSignalAtAnyMoment() {
        QFETCH(int, signal);
        QFETCH(bool, whileReading);
        QFETCH(QString, message);
        QFETCH(bool, caFileFifo);
        QString error;
        const auto demo = startDemoPictures(700, &error);
        QVERIFY2(demo, qPrintable(error));

        // The program beside the test build's reader, whose rows can be slowed down.
        QTemporaryDir programs;
        const QString program = programs.filePath("pelix-cli");
        const QString reader = programs.filePath("pelix-catalogue-reader");
        QVERIFY(QFile::copy(QStringLiteral(PELIX_CLI), program));
        QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/pelix-catalogue-reader", reader));
        QVERIFY(QFile::setPermissions(program, QFile::permissions(QStringLiteral(PELIX_CLI))));
        QVERIFY(QFile::setPermissions(reader, QFile::permissions(QStringLiteral(PELIX_CLI))));

        QTemporaryDir work;
        QProcess p;
        p.setWorkingDirectory(work.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (whileReading)
            env.insert("PELIX_TEST_READER_ROW_DELAY_US", "100000"); // 47 rows: almost five seconds
        QTemporaryDir config;
        if (caFileFifo) {
            const QString fifo = config.filePath("ca.pem");
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            QVERIFY(QDir().mkpath(config.filePath("pelix")));
            QVERIFY(
                writeFile(config.filePath("pelix/pelix.conf"), "[download]\ncaFile=" + fifo.toUtf8() + "\n"));
            env.insert("XDG_CONFIG_HOME", config.path());
        }
        p.setProcessEnvironment(env);
        p.setChildProcessModifier([] { ::setpgid(0, 0); }); // a job of its own, as in a shell
        p.start(program, {"download", "--catalogue", demo->catalogue(), ""});
        QVERIFY(p.waitForStarted());
        if (whileReading)
            QTRY_VERIFY_WITH_TIMEOUT(readerRunning(reader), 30000);
        else // a picture at least has ended, with 700 ms per picture still to come
            QTRY_VERIFY_WITH_TIMEOUT(p.bytesAvailable() > 0 || p.state() != QProcess::Running, 30000);
        QVERIFY(p.state() == QProcess::Running);
        ::kill(-pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 128 + signal);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains("pelix-cli: " + message + "\n"), qPrintable(err));
        QVERIFY2(!err.contains(QStringLiteral("已损坏")), qPrintable(err));
        QTRY_VERIFY(!readerRunning(reader));
        const QStringList runs = QDir(work.filePath("CaChe")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (!whileReading) {
            QCOMPARE(runs.size(), 1);
            const QString folder = QDir(work.path()).canonicalPath() + "/CaChe/" + runs.first();
            const QRegularExpression summary(
                "\\n组图 [0-8] 个（共 8 个），已保存 [0-9]+ 张，失败 [01] 张（已停止），保存在 " +
                QRegularExpression::escape(folder) + "\\n$");
            QVERIFY2(summary.match(out).hasMatch(), qPrintable(out));
            // After the stop's message, the command that goes on.
            QVERIFY2(err.endsWith("pelix-cli: " + message + "\n" + CliOutput::goOnLine(folder) + "\n"),
                     qPrintable(err));
            QCOMPARE(recordedState(work.filePath("CaChe/" + runs.first())),
                     QStringLiteral("stopped at an end"));
        }
        static const QRegularExpression picture(QStringLiteral("^[^/]+/[^/]+/[1-9][0-9]*\\.jpg$"));
        for (const QString &f : filesBelow(work.filePath("CaChe")))
            QVERIFY2(picture.match(f).hasMatch(), qPrintable(f));
    }

    // runs, show and verify as scripts and people read them, with the exit status each deserves:
    // one run of two galleries (a title with a tab in it; a picture that failed) in a record of
    // its own.
    void recordCommands_data() {
        QTest::addColumn<QStringList>("args"); // %1: the run's folder
        QTest::addColumn<int>("exit");
        QTest::addColumn<QStringList>("out"); // %1: the run's folder, %2: its start in local time
        QTest::addColumn<QString>("err");     // contained in standard error
        QTest::newRow("runs --tsv") << QStringList{"runs", "--tsv"} << 0
                                    << QStringList{"%3\tincomplete\t2\t4\t1\t0\t0\t%1"} << "下载记录：1 次";
        QTest::newRow("runs") << QStringList{"runs"} << 0
                              << QStringList{"开始时间             组图  已保存  失败  复用  疑似占位  结果  "
                                             "          下载文件夹",
                                             "%2     2       4     1     0         0  完成（有失败）  %1",
                                             "下载记录：1 次"}
                              << "";
        QTest::newRow("show --tsv") << QStringList{"show", "--tsv", "%1"} << 0
                                    << QStringList{"4\t甲\t3\t2\t1\t0\t%1/甲",
                                                   "5\t乙\\t制表\t2\t2\t0\t0\t%1/乙\\t制表"}
                                    << "组图数：2  图片数：5";
        QTest::newRow("show") << QStringList{"show", "%1"} << 0
                              << QStringList{"序号  图片  已保存  失败  疑似占位  组图名称",
                                             "   4     3       2     1         0  甲",
                                             "   5     2       2     0         0  乙\\t制表",
                                             "组图数：2  图片数：5"}
                              << "";
        QTest::newRow("show --pictures --tsv")
            << QStringList{"show", "--pictures", "--tsv", "%1"} << 0
            << QStringList{"4\t甲\t1\tsaved\t\t%4\t%1/甲/1.jpg",
                           "4\t甲\t2\tfailed\tHTTP 404\t%5\t%1/甲/2.jpg",
                           "4\t甲\t3\tsaved\t\t%6\t%1/甲/3.jpg",
                           "5\t乙\\t制表\t1\tsaved\t\t%7\t%1/乙\\t制表/1.jpg",
                           "5\t乙\\t制表\t2\tsaved\t\t%8\t%1/乙\\t制表/2.jpg"}
            << "组图数：2  图片数：5";
        QTest::newRow("verify") << QStringList{"verify", "%1"} << 0
                                << QStringList{"校验 4 张图片：全部与下载记录一致"} << "";
        QTest::newRow("show of an unknown folder")
            << QStringList{"show", "%1/../elsewhere"} << 2 << QStringList{} << "没有";
        QTest::newRow("verify of an unknown folder")
            << QStringList{"verify", "/nonexistent"} << 2 << QStringList{} << "没有 /nonexistent 的下载记录";
        QTest::newRow("runs with a folder")
            << QStringList{"runs", "%1"} << 2 << QStringList{} << "多余的参数";
        QTest::newRow("show without a folder")
            << QStringList{"show"} << 2 << QStringList{} << "缺少下载文件夹";
        QTest::newRow("verify --tsv")
            << QStringList{"verify", "--tsv", "%1"} << 2 << QStringList{} << "--tsv";
        QTest::newRow("show --repair")
            << QStringList{"show", "--repair", "%1"} << 2 << QStringList{} << "--repair";
        QTest::newRow("verify --jobs without --repair")
            << QStringList{"verify", "--jobs", "2", "%1"} << 2 << QStringList{} << "--jobs";
        QTest::newRow("runs --catalogue")
            << QStringList{"runs", "--catalogue", "x.mdb"} << 2 << QStringList{} << "不读数据库";
        QTest::newRow("download --pictures")
            << QStringList{"download", "--pictures", "x"} << 2 << QStringList{} << "--pictures";
    }
    void recordCommands() {
        QFETCH(QStringList, args);
        QFETCH(int, exit);
        QFETCH(QStringList, out);
        QFETCH(QString, err);
        if (!m_recorded)
            recordOneRun();
        QVERIFY(m_recorded);
        auto home = dataHomeIn(m_dataHome.path());
        for (QString &a : args)
            a.replace("%1", m_runFolder);
        const Run run = cli(args, m_dataHome.path());
        QVERIFY2(run.exitCode == exit, run.err.constData());
        QStringList expected;
        for (QString line : out) {
            for (int k = 0; k < m_fills.size(); ++k)
                line.replace(QStringLiteral("%%1").arg(k + 1), m_fills[k]);
            expected << line;
        }
        QCOMPARE(linesOf(run.out), expected);
        QVERIFY2(QString::fromUtf8(run.err).contains(err), run.err.constData());
        if (exit == 2)
            QCOMPARE(run.err.count('\n'), 1);
    }

    // A record from a newer program: the commands say so and leave it alone.
    void recordOfANewerVersionIsNotRead() {
        QTemporaryDir data;
        auto home = dataHomeIn(data.path());
        { RunRecord record(RunRecord::defaultFile()); }
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "newer");
            db.setDatabaseName(RunRecord::defaultFile());
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec("PRAGMA user_version=9"));
        }
        QSqlDatabase::removeDatabase("newer");
        const QByteArray before = readFile(RunRecord::defaultFile());
        for (const QStringList &args : {QStringList{"runs"}, QStringList{"verify", data.path()}}) {
            const Run run = cli(args, data.path());
            QCOMPARE(run.exitCode, 2);
            QVERIFY2(QString::fromUtf8(run.err).contains(QStringLiteral("更新版本")), run.err.constData());
        }
        QVERIFY(readFile(RunRecord::defaultFile()) == before);
    }

    // verify hears Ctrl-C and SIGTERM while it hashes a large picture: it stops between two reads,
    // says the verification was stopped, and exits with 128 + the signal. (A sparse file of 32 GB,
    // which costs no disk: hashing all of it would take far longer than the test.)
    void verifyStopsOnASignal_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("message");
        QTest::newRow("SIGINT") << SIGINT << QStringLiteral("已中断（Ctrl-C）");
        QTest::newRow("SIGTERM") << SIGTERM << QStringLiteral("已中断（收到终止信号 SIGTERM）");
    }
    void verifyStopsOnASignal() {
        QFETCH(int, signal);
        QFETCH(QString, message);
        QTemporaryDir data;
        auto home = dataHomeIn(data.path());
        const QString folder = data.filePath("CaChe/20260101120000"), file = folder + "/g/1.jpg";
        QVERIFY(QDir().mkpath(folder + "/g"));
        const qint64 size = qint64(32) << 30;
        {
            QFile large(file);
            if (!large.open(QIODevice::WriteOnly) || !large.resize(size))
                QSKIP("no sparse file of 32 GB here");
        }
        {
            RunRecord record(RunRecord::defaultFile());
            const qint64 run = record.addRun(folder, data.path());
            PlannedGallery gallery;
            gallery.title = "g";
            gallery.folder = folder + "/g";
            gallery.pictures = 1;
            gallery.toFetch.push_back({0, "http://127.0.0.1:9/g/1.jpg", "http://127.0.0.1:9/g/1.jpg", file});
            record.addGalleries(run, 0, {gallery});
            record.pictureSaved(run, 0, 0, size, QByteArray(64, 'a'));
            record.finishRun(run, RunEnding::Completed);
        }
        QProcess p;
        p.start(QStringLiteral(PELIX_CLI), {"verify", folder});
        QVERIFY(p.waitForStarted());
        const auto hashing = [&] {
            QDirIterator fds(QStringLiteral("/proc/%1/fd").arg(p.processId()),
                             QDir::AllEntries | QDir::System);
            while (fds.hasNext())
                if (QFile::symLinkTarget(fds.next()) == file)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(hashing() || p.state() != QProcess::Running, 30000);
        QVERIFY(p.state() == QProcess::Running);
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(60000));
        qInfo("verify ended %lld ms after SIG%s", clock.elapsed(), sigabbrev_np(signal));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), interruptedExit(signal));
        const QStringList out = linesOf(p.readAllStandardOutput());
        QVERIFY2(!out.isEmpty() && out.last().contains(QStringLiteral("校验未完成（已停止）")),
                 qPrintable(out.join('\n')));
        QCOMPARE(QString::fromUtf8(p.readAllStandardError()), "pelix-cli: " + message + '\n');
    }

    // A record the user may only read (neither the file nor its folder writable): runs, show and
    // verify read it, writing nothing beside it; one of an older version, which would need
    // upgrading, is refused with the reason. Not a byte of either changes. Run as a user without
    // write access to them: as "nobody" when the tests run as root, whom permissions do not stop.
    void recordTheUserMayOnlyRead() {
        const bool root = ::geteuid() == 0;
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (root && setpriv.isEmpty())
            QSKIP("running as root without setpriv: no way to run pelix-cli as a user who may only read");
        QTemporaryDir current, older;
        const QString folder = "/tmp/v1make/work/CaChe/20261215170748"; // a run the fixture records
        for (QTemporaryDir *data : {&current, &older}) {
            QVERIFY(QDir().mkpath(data->filePath("pelix")));
            QVERIFY(QFile::copy(fixture("runs-v1.sqlite"), data->filePath("pelix/runs.sqlite")));
            QVERIFY(QFile::setPermissions(data->filePath("pelix/runs.sqlite"),
                                          QFile::ReadOwner | QFile::WriteOwner));
        }
        { RunRecord upgraded(current.filePath("pelix/runs.sqlite")); } // to this version, and closed
        auto asReader = [&](const QTemporaryDir &data, const QStringList &args) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_DATA_HOME", data.path());
            QProcess p;
            p.setProcessEnvironment(env);
            p.setWorkingDirectory(QDir::tempPath());
            if (root)
                p.start(setpriv,
                        QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", PELIX_CLI} + args);
            else
                p.start(QStringLiteral(PELIX_CLI), args);
            p.waitForFinished(30000);
            return Run{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
                       p.readAllStandardError()};
        };
        const auto readable = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
        QMap<QString, QByteArray> before;
        for (QTemporaryDir *data : {&current, &older}) {
            QVERIFY(QFile::setPermissions(data->filePath("pelix/runs.sqlite"), readable));
            QVERIFY(QFile::setPermissions(data->filePath("pelix"),
                                          readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
            QVERIFY(QFile::setPermissions(data->path(), readable | QFile::WriteOwner | QFile::ExeOwner |
                                                            QFile::ExeGroup | QFile::ExeOther));
            before.insert(data->path(), readFile(data->filePath("pelix/runs.sqlite")));
        }
        auto restore = qScopeGuard([&] {
            for (QTemporaryDir *data : {&current, &older})
                QFile::setPermissions(data->filePath("pelix"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });

        const Run runs = asReader(current, {"runs", "--tsv"});
        QCOMPARE(runs.exitCode, 0);
        QCOMPARE(linesOf(runs.out).size(), 2);
        QVERIFY(runs.out.contains(("\t" + folder + "\n").toUtf8()));
        const Run shown = asReader(current, {"show", folder});
        QCOMPARE(shown.exitCode, 0);
        QVERIFY2(shown.out.contains(QStringLiteral("组图数：8  图片数：47").toUtf8()), shown.out.constData());
        const Run verified = asReader(current, {"verify", folder});
        QCOMPARE(verified.exitCode, 1); // the fixture's pictures are long gone
        QVERIFY2(
            linesOf(verified.out).last().startsWith(QStringLiteral("校验 46 张图片：一致 0 张，缺失 46 张")),
            verified.out.constData());
        QVERIFY2(verified.err.isEmpty(), verified.err.constData());

        const Run refused = asReader(older, {"runs"});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(QString::fromUtf8(refused.err).contains(QStringLiteral("是较早的格式，要先升级才能读取")),
                 refused.err.constData());
        for (QTemporaryDir *data : {&current, &older}) {
            QCOMPARE(readFile(data->filePath("pelix/runs.sqlite")), before.value(data->path()));
            QCOMPARE(QDir(data->filePath("pelix")).entryList(QDir::Files | QDir::Hidden),
                     QStringList{"runs.sqlite"});
        }
    }

    // verify finds a picture deleted, one edited to the same size, one cut short and files the run
    // never saved (its own temporary files aside); --repair fetches the deleted and changed ones
    // again byte for byte and leaves what is not the run's alone.
    void verifyAndRepair() {
        PictureServer server;
        QVERIFY(server.start());
        QTemporaryDir data;
        auto home = dataHomeIn(data.path());
        UniquePictures picture(server, "v");
        QList<QByteArray> names(5);
        const Urls a{picture("size=3000", &names[0]), picture("size=4000", &names[1])},
            b{picture("size=5000", &names[2]), picture("size=6000", &names[3])},
            // A picture that fails and keeps failing: retry's business, not a repair's.
            c{picture("status=404", &names[4])};
        WorkerPool pool;
        DownloadRun first(pool, lookupOf({{"甲", a}, {"乙", b}, {"丙", c}}), data.path(),
                          {{0, "甲"}, {1, "乙"}, {2, "丙"}}, quickSettings());
        const QString folder = runToEnd(first).summary.runFolder;
        QCOMPARE(filesBelow(folder).size(), 4);
        const int failingAsked = server.requestsFor("/pic/" + names[4]);
        QVERIFY(QFile::remove(folder + "/甲/1.jpg"));
        QByteArray edited = testPictureBytes(4000, names[1]);
        edited[100] = char(edited[100] ^ 1);
        QVERIFY(writeFile(folder + "/甲/2.jpg", edited));
        QVERIFY(writeFile(folder + "/乙/1.jpg", testPictureBytes(5000, names[2]).left(10)));
        QVERIFY(writeFile(folder + "/notes.txt", "mine"));
        QVERIFY(writeFile(folder + "/乙/2.jpg.part-x1y2", "half a picture"));
        QVERIFY(writeFile(data.filePath("outside.jpg"), "not the run's"));
        QVERIFY(QFile::link(data.filePath("outside.jpg"), folder + "/乙/link.jpg"));

        const Run found = cli({"verify", folder}, data.path());
        QCOMPARE(found.exitCode, 1);
        QCOMPARE(linesOf(found.out),
                 (QStringList{"缺失\t甲/1.jpg\t文件不存在", "已改动\t甲/2.jpg\t大小相同，内容与下载时不同",
                              "已改动\t乙/1.jpg\t大小 5000 → 10 字节", "多余\tnotes.txt\t不是这次下载保存的",
                              "多余\t乙/link.jpg\t不是这次下载保存的",
                              "校验 4 张图片：一致 1 张，缺失 1 张，已改动 2 张，多余的文件 2 个"}));

        const Run repaired = cli({"verify", "--repair", folder}, data.path());
        QCOMPARE(repaired.exitCode, 1); // the files that are not the run's are still there
        QVERIFY2(linesOf(repaired.out)
                     .last()
                     .startsWith(QStringLiteral("组图 2 个，已保存 3 张，失败 0 张，保存在 ")),
                 repaired.out.constData());
        QVERIFY(readFile(folder + "/甲/1.jpg") == testPictureBytes(3000, names[0]));
        QVERIFY(readFile(folder + "/甲/2.jpg") == testPictureBytes(4000, names[1]));
        QVERIFY(readFile(folder + "/乙/1.jpg") == testPictureBytes(5000, names[2]));
        QCOMPARE(server.requestsFor("/pic/" + names[3]), 1);
        QCOMPARE(server.requestsFor("/pic/" + names[4]), failingAsked);
        QVERIFY(readFile(folder + "/notes.txt") == "mine");

        QVERIFY(QFile::remove(folder + "/notes.txt") && QFile::remove(folder + "/乙/link.jpg"));
        const Run clean = cli({"verify", folder}, data.path());
        QCOMPARE(clean.exitCode, 0);
        QCOMPARE(linesOf(clean.out), QStringList{"校验 4 张图片：全部与下载记录一致"});

        // Repaired with nothing else out of place, the files match: 0, whatever failed before.
        QVERIFY(QFile::remove(folder + "/乙/2.jpg"));
        const Run matching = cli({"verify", "--repair", folder}, data.path());
        QCOMPARE(matching.exitCode, 0);
        QVERIFY2(linesOf(matching.out)
                     .last()
                     .startsWith(QStringLiteral("组图 1 个，已保存 1 张，失败 0 张，保存在 ")),
                 matching.out.constData());
        QCOMPARE(server.requestsFor("/pic/" + names[4]), failingAsked);
        QVERIFY(readFile(folder + "/乙/2.jpg") == testPictureBytes(6000, names[3]));
    }

    // Stand-in pictures are named as they are found and in the summary, and `retry` fetches them
    // again.
    void standInPicturesNamedAndRetried() {
        PictureServer server;
        QVERIFY(server.start());
        QTemporaryDir data;
        auto home = dataHomeIn(data.path());
        UniquePictures picture(server, "w");
        Urls wall;
        for (int i = 0; i < 4; ++i)
            wall.push_back(picture("size=900&placeholder=1"));
        WorkerPool pool;
        DownloadRun run(pool, lookupOf({{"墙", wall}, {"好", {picture("size=700")}}}), data.path(),
                        {{0, "墙", 3}, {1, "好", 8}}, quickSettings());
        FILE *stream = std::tmpfile();
        QVERIFY(stream);
        auto closeStream = qScopeGuard([stream] { std::fclose(stream); });
        RunPrinter printer(run, {stream, stream, false}, 2, 5, false);
        QSignalSpy done(&printer, &RunPrinter::done);
        run.start();
        QVERIFY(done.wait(20000));
        QCOMPARE(done.first().first().toInt(), 0);
        std::rewind(stream);
        QByteArray printed;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;)
            printed.append(buffer, qsizetype(n));
        const QStringList lines = linesOf(printed);
        QStringList named = lines.filter(QRegularExpression("^疑似占位图\t"));
        named.sort();
        QStringList expected;
        for (int i = 0; i < 4; ++i)
            expected << QStringLiteral("疑似占位图\t3\t墙\t第 %1 张\t%2")
                            .arg(QString::number(i + 1), *wall[size_t(i)]);
        QCOMPARE(named, expected);
        const QString folder =
            QDir(data.path())
                .filePath("CaChe/" +
                          QDir(data.filePath("CaChe")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).first());
        QCOMPARE(lines.last(),
                 QStringLiteral("组图 2 个，已保存 5 张，失败 0 张，疑似占位图 4 张，保存在 %1").arg(folder));
        QVERIFY(lines.contains(
            QStringLiteral("pelix-cli: 疑似占位图 4 张：127.0.0.1 对不同的地址给出了同样的图片（组图：墙），"
                           "retry 会重新下载它们")));

        const Run retry = cli({"retry", folder}, data.path());
        QCOMPARE(retry.exitCode, 0);
        QCOMPARE(linesOf(retry.out),
                 (QStringList{"3\t墙\t已保存 4\t失败 0",
                              QStringLiteral("组图 1 个，已保存 4 张，失败 0 张，保存在 %1").arg(folder)}));
        QCOMPARE(retry.err, QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
