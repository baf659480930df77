// The main window following a whole run of the large catalogue:
//
//   window-run-bench --catalogue FILE --work DIR [--keywords 学,第] [--xping PROGRAM]
//
// For each keyword, in a fresh process with a home of its own under DIR: the real main window
// (the program's MainWindow and application) is shown, the keyword is typed into its field as an
// input method commits it, Enter searches and a click on 下载 downloads every listed gallery, as a
// user does; keys and the click go through the window system with xdotool when the window is on
// X11 and xdotool is there, else straight to the widgets. From the click until half a second after
// the notice at the run's end is on screen it keeps the longest gap of the window's event loop (a
// 5 ms timer inside: the thread's own work between two ticks, and on the clock), the longest
// single event the window's thread handled (which, and when), and, with --xping, _NET_WM_PING
// round trips from outside; besides, the run's wall time, the pictures saved and failed, and the
// search's. The pictures come from wherever the catalogue's addresses lead (window-run-bench.sh
// serves them from nginx on loopback). Prints the keywords side by side.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include "app/desktopopener.h"
#include "app/dialogs.h"
#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "app/mainwindow.h"
#include "app/pelixapplication.h"
#include "app/translations.h"
#include "bench/timedapplication.h"
#include "catalogue/catalogue.h"
#include "download/downloadtypes.h"
#include "platform/workerpool.h"
#include "tests/support/eventloopgap.h"

namespace {

using BenchApplication = TimedApplication<PelixApplication>;

BenchApplication &application() {
    return *static_cast<BenchApplication *>(qApp);
}

qint64 peakResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Runs the event loop until `done` holds or `ms` have passed; answers whether it holds. Looked
// at every 5 ms from a timer, so the window's thread sleeps in between as it would on its own.
template <class Done> bool waitFor(Done done, int ms) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    look.start(5);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Keys and clicks as the window system delivers them: through the X server with xdotool, to
// whichever window has the keyboard or is under the pointer. Without it, straight to the widgets.
class User {
public:
    User()
        : m_x11(QGuiApplication::platformName() == u"xcb" &&
                !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {}
    ~User() {
        for (QProcess *process : m_sent) {
            process->waitForFinished(10000);
            delete process;
        }
    }

    bool throughX11() const { return m_x11; }

    // An input method commits its text to the focused field; there is no key for a Chinese
    // character on an X server's keyboard.
    void type(QWidget *field, const QString &text) {
        field->setFocus(Qt::MouseFocusReason);
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(field, &commit);
    }
    void pressEnter(QWidget *focused) {
        if (m_x11)
            xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        else
            QTest::keyClick(focused, Qt::Key_Return);
    }
    void click(QWidget *button) {
        if (!m_x11) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
        const QPoint at = button->mapToGlobal(button->rect().center());
        // Not "mousemove --sync", which waits for a motion that never comes when the pointer is
        // there already (left by the keyword before).
        xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                 QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("click"),
                 QStringLiteral("1")});
    }

private:
    // Not waited for: the window's thread goes on handling events while xdotool sends them.
    void xdotool(const QStringList &args) {
        m_sent.push_back(new QProcess);
        m_sent.back()->start(QStringLiteral("xdotool"), args);
    }

    bool m_x11;
    std::vector<QProcess *> m_sent;
};

// xping pings for a fixed time, and a run lasts as long as it lasts: rounds of a few seconds, one
// after another until the run has ended, added up.
class Pinging {
public:
    Pinging(QString program, WId window) : m_program(std::move(program)), m_window(window) {
        QObject::connect(&m_process, &QProcess::finished, [this] { roundEnded(); });
    }
    void start() {
        if (!m_program.isEmpty())
            next();
    }
    ~Pinging() {
        m_last = true;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // The round going on is the last; waits for it.
    void finish() {
        m_last = true;
        waitFor([this] { return m_process.state() == QProcess::NotRunning; }, 30000);
    }
    QString figures() const {
        if (m_rounds == 0)
            return QString();
        return QStringLiteral("answered %1/%2, longest %3 ms, unanswered %4 (%5 rounds of %6 s)")
            .arg(QString::number(m_answered), QString::number(m_sent), QString::number(m_longestMs),
                 QString::number(m_sent - m_answered), QString::number(m_rounds), QString::number(kSeconds));
    }

private:
    static constexpr int kSeconds = 5;
    void next() {
        m_process.start(m_program,
                        {QString::number(m_window), QString::number(kSeconds), QStringLiteral("10")});
    }
    void roundEnded() {
        static const QRegularExpression line(QStringLiteral(
            "answered (\\d+)/(\\d+), longest (-?\\d+) ms, median [-0-9.]+ ms, unanswered (\\d+)"));
        const QRegularExpressionMatch m =
            line.match(QString::fromLocal8Bit(m_process.readAllStandardOutput()));
        if (m.hasMatch()) {
            ++m_rounds;
            m_answered += m.captured(1).toInt();
            m_sent += m.captured(2).toInt();
            m_longestMs = std::max(m_longestMs, m.captured(3).toInt());
        }
        if (!m_last)
            next();
    }

    QString m_program;
    WId m_window;
    QProcess m_process;
    bool m_last = false;
    int m_rounds = 0, m_answered = 0, m_sent = 0, m_longestMs = 0;
};

using Figures = std::map<QString, QString>;

// Shows the window and waits for its catalogue; false, with the error in `f`, if it was not read.
bool showWithCatalogue(MainWindow &window, Figures &f) {
    bool loaded = false, catalogueOk = false;
    QObject::connect(&window, &MainWindow::catalogueLoaded, [&](bool ok) {
        loaded = true;
        catalogueOk = ok;
    });
    window.show();
    if (!waitFor([&] { return loaded && window.windowHandle() && window.windowHandle()->isExposed(); },
                 120000) ||
        !catalogueOk) {
        f[QStringLiteral("error")] = QStringLiteral("the catalogue was not read");
        return false;
    }
    window.activateWindow();
    waitFor([&] { return QApplication::activeWindow() == &window; }, 5000);
    f[QStringLiteral("active")] =
        QApplication::activeWindow() == &window ? QStringLiteral("yes") : QStringLiteral("no");
    return true;
}

// Types the keyword and presses Enter; false, with the error in `f`, if no search started.
bool search(MainWindow &window, User &user, const QString &keyword, EventLoopGap &gap, Figures &f) {
    QElapsedTimer clock;
    bool searching = false, searched = false;
    QObject::connect(&window.gallerySearch(), &GallerySearch::started, [&] {
        searching = true;
        clock.start();
        gap.reset();
    });
    QObject::connect(&window.gallerySearch(), &GallerySearch::finished, [&] { searched = true; });
    auto *keywordEdit = window.findChild<QLineEdit *>(QStringLiteral("keywordEdit"));
    user.type(keywordEdit, keyword);
    user.pressEnter(keywordEdit);
    if (!waitFor([&] { return searching; }, 10000)) {
        f[QStringLiteral("error")] = QStringLiteral("Enter did not search");
        return false;
    }
    waitFor([&] { return searched; }, 120000);
    f[QStringLiteral("searchMs")] = QString::number(clock.elapsed());
    f[QStringLiteral("searchGapMs")] = QString::number(gap.longestMs());
    f[QStringLiteral("galleries")] = QString::number(window.galleryList().rowCount());
    f[QStringLiteral("pictures")] = QString::number(window.galleryList().pictures());
    return true;
}

void putGaps(const EventLoopGap &gap, Figures &f) {
    f[QStringLiteral("gapMs")] = QString::number(gap.longestMs());
    f[QStringLiteral("gapAtMs")] = QString::number(gap.longestAtMs());
    f[QStringLiteral("gaps50")] = QString::number(gap.countAtLeast(50));
    f[QStringLiteral("wallGapMs")] = QString::number(gap.longestWallMs());
    f[QStringLiteral("wallGaps50")] = QString::number(gap.wallCountAtLeast(50));
}

void putSummary(const DownloadSummary &summary, bool ended, Figures &f) {
    f[QStringLiteral("saved")] = QString::number(summary.picturesSaved);
    f[QStringLiteral("failed")] = QString::number(summary.picturesFailed);
    f[QStringLiteral("ending")] = summary.error.isEmpty()
                                      ? (ended ? QStringLiteral("completed") : QStringLiteral("did not end"))
                                      : summary.error;
}

// The run, from the click on 下载 to half a second after its notice is on screen; then the
// notice answered.
void download(MainWindow &window, User &user, EventLoopGap &gap, const QString &xping, Figures &f) {
    Pinging ping(xping, window.winId());
    QElapsedTimer clock;
    bool started = false, ended = false;
    DownloadSummary summary;
    qint64 runMs = -1, noticeMs = -1;
    QObject::connect(&window.controller(), &DownloadController::runStarted, [&] {
        started = true;
        clock.start();
        gap.reset();
        application().startClock();
    });
    QObject::connect(&window.controller(), &DownloadController::runFinished, [&](const DownloadSummary &s) {
        ended = true;
        summary = s;
        runMs = clock.elapsed();
    });
    ping.start();
    user.click(window.findChild<QPushButton *>(QStringLiteral("downloadButton")));
    if (!waitFor([&] { return started; }, 10000)) {
        f[QStringLiteral("error")] = QStringLiteral("the click on 下载 started no run");
        return;
    }
    const auto noticeShown = [&] {
        QMessageBox *box = Dialogs::of(&window).shown();
        return box && box->isVisible();
    };
    waitFor([&] { return ended && noticeShown(); }, 3600 * 1000);
    noticeMs = clock.elapsed();
    waitFor([] { return false; }, 500);
    putGaps(gap, f);
    f[QStringLiteral("longestEvent")] = application().longest();
    ping.finish();
    f[QStringLiteral("xping")] = ping.figures();
    f[QStringLiteral("runS")] = QString::number(runMs / 1000.0, 'f', 1);
    f[QStringLiteral("noticeMs")] = QString::number(ended ? noticeMs - runMs : -1);
    putSummary(summary, ended, f);
    f[QStringLiteral("peakMB")] = QString::number(peakResidentKiB() / 1024.0, 'f', 0);
    if (QMessageBox *box = Dialogs::of(&window).shown()) {
        f[QStringLiteral("notice")] =
            box->text().section(QLatin1Char('\n'), 0, 1).replace(QLatin1Char('\n'), QLatin1Char(' '));
        user.pressEnter(box);
        waitFor([&] { return !noticeShown(); }, 5000);
    }
}

// One keyword's search and run through the window, in this process.
Figures followRun(const QString &catalogueFile, const QString &keyword, const QString &xping) {
    Figures f;
    // A bench opens no file browser when the notice is answered.
    DesktopOpener::setHandler([](const QUrl &) { return true; });
    WorkerPool pool;
    MainWindow window(pool, std::make_shared<const Catalogue>(catalogueFile));
    if (!showWithCatalogue(window, f))
        return f;
    User user;
    f[QStringLiteral("platform")] = QGuiApplication::platformName();
    f[QStringLiteral("input")] = user.throughX11() ? QStringLiteral("xdotool") : QStringLiteral("QTest");
    EventLoopGap gap;
    if (!search(window, user, keyword, gap, f))
        return f;
    // The list painted once, as the user sees it before pressing 下载.
    waitFor([] { return false; }, 300);
    download(window, user, gap, xping, f);
    window.close();
    return f;
}

// One figure a line, "key<TAB>value", for the parent to read.
void printFigures(const Figures &f) {
    for (const auto &[key, value] : f)
        std::printf("%s\t%s\n", qPrintable(key), qPrintable(value));
}

Figures readFigures(const QByteArray &output) {
    Figures f;
    for (const QByteArray &line : output.split('\n')) {
        const qsizetype tab = line.indexOf('\t');
        if (tab > 0)
            f[QString::fromUtf8(line.left(tab))] = QString::fromUtf8(line.mid(tab + 1));
    }
    return f;
}

struct Asked {
    QString catalogue, work, xping, phase;
    QStringList keywords{QStringLiteral("学"), QStringLiteral("第")};
};

Asked askedBy(const QStringList &args) {
    Asked asked;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--catalogue")
            asked.catalogue = args[i + 1];
        else if (args[i] == u"--work")
            asked.work = args[i + 1];
        else if (args[i] == u"--keywords")
            asked.keywords = args[i + 1].split(QLatin1Char(','));
        else if (args[i] == u"--xping")
            asked.xping = args[i + 1];
        else if (args[i] == u"--phase")
            asked.phase = args[i + 1];
    }
    return asked;
}

// A keyword's run in a fresh process, in a home of its own (settings, record, thumbnails and the
// run's folder), removed afterwards.
Figures runChild(const Asked &asked, const QString &keyword, int n) {
    const QString home = QStringLiteral("%1/home-%2").arg(asked.work, QString::number(n));
    QDir(home).removeRecursively();
    for (const char *sub : {"config", "data", "cache", "run", "runtime"})
        QDir().mkpath(home + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(home + QStringLiteral("/run"));
    QStringList args{QStringLiteral("--phase"), keyword, QStringLiteral("--catalogue"), asked.catalogue};
    if (!asked.xping.isEmpty())
        args << QStringLiteral("--xping") << asked.xping;
    child.start(QCoreApplication::applicationFilePath(), args);
    child.waitForFinished(-1);
    Figures f = readFigures(child.readAllStandardOutput());
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        f[QStringLiteral("error")] += QStringLiteral(" (the child ended with %1)").arg(child.exitCode());
    QDir(home).removeRecursively();
    return f;
}

// A cell padded to `columns` as a terminal shows it: a Chinese character takes two.
std::string padded(const QString &text, int columns, bool right) {
    int shown = 0;
    for (const QChar c : text)
        shown += c.unicode() >= 0x2e80 ? 2 : 1;
    const std::string fill(size_t(std::max(0, columns - shown)), ' ');
    const std::string cell = text.toStdString();
    return right ? fill + cell : cell + fill;
}

void printTable(const Asked &asked, const std::vector<Figures> &all) {
    std::printf("\nmain window following a whole run, platform %s, %d cores\n",
                all.empty() || !all.front().count(QStringLiteral("platform"))
                    ? "-"
                    : qPrintable(all.front().at(QStringLiteral("platform"))),
                QThread::idealThreadCount());
    const auto row = [&](const QString &what, const QStringList &cells, const char *target) {
        std::string line = padded(what, 56, false);
        for (const QString &cell : cells)
            line += padded(cell, 10, true);
        std::printf("%s   %s\n", line.c_str(), target);
    };
    row(QStringLiteral("keyword"), asked.keywords, "target");
    const auto figure = [&](const char *what, const char *key, const char *target = "") {
        QStringList cells;
        for (const Figures &f : all)
            cells << (f.count(QString::fromLatin1(key)) ? f.at(QString::fromLatin1(key))
                                                        : QStringLiteral("-"));
        row(QString::fromUtf8(what), cells, target);
    };
    figure("galleries listed", "galleries");
    figure("pictures listed", "pictures");
    figure("keyword to the whole list (ms)", "searchMs");
    figure("longest event-loop gap while listing, 5 ms timer (ms)", "searchGapMs");
    figure("下载 to the run's end (s)", "runS");
    figure("pictures saved", "saved");
    figure("pictures failed", "failed");
    figure("longest event-loop gap, 5 ms timer (ms)", "gapMs", "< 50");
    figure("  when it ended, after 下载 (ms)", "gapAtMs");
    figure("  gaps of 50 ms or more", "gaps50");
    figure("longest gap on the clock (ms)", "wallGapMs");
    figure("  gaps of 50 ms or more on the clock", "wallGaps50");
    figure("run's end to its notice on screen (ms)", "noticeMs");
    figure("peak resident memory (MB)", "peakMB");
    for (size_t i = 0; i < all.size(); ++i) {
        const Figures &f = all[i];
        const auto get = [&](const char *key) {
            return f.count(QString::fromLatin1(key)) ? f.at(QString::fromLatin1(key)) : QString();
        };
        const QString k = asked.keywords.value(qsizetype(i));
        std::printf("%s: longest single event %s\n", qPrintable(k), qPrintable(get("longestEvent")));
        if (!get("xping").isEmpty())
            std::printf("%s: xping from outside during the run: %s\n", qPrintable(k),
                        qPrintable(get("xping")));
        std::printf("%s: %s; input through %s, window active: %s; notice: %s\n", qPrintable(k),
                    qPrintable(get("ending")), qPrintable(get("input")), qPrintable(get("active")),
                    qPrintable(get("notice")));
        if (!get("error").isEmpty())
            std::printf("%s: ERROR %s\n", qPrintable(k), qPrintable(get("error")));
    }
}

} // namespace

int main(int argc, char **argv) {
    Asked asked;
    {
        QStringList args;
        for (int i = 0; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        asked = askedBy(args);
    }
    if (asked.catalogue.isEmpty() || (asked.phase.isEmpty() && asked.work.isEmpty())) {
        std::fprintf(stderr, "usage: window-run-bench --catalogue FILE --work DIR [--keywords 学,第] "
                             "[--xping PROGRAM]\n");
        return 2;
    }
    if (!asked.phase.isEmpty()) {
        BenchApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("pelix"));
        installChineseTranslations();
        printFigures(followRun(asked.catalogue, asked.phase, asked.xping));
        return 0;
    }
    QCoreApplication app(argc, argv);
    std::vector<Figures> all;
    for (int n = 0; n < asked.keywords.size(); ++n) {
        std::printf("%s ...\n", qPrintable(asked.keywords[n]));
        std::fflush(stdout);
        all.push_back(runChild(asked, asked.keywords[n], n));
    }
    printTable(asked, all);
    bool ok = true;
    for (const Figures &f : all)
        ok = ok && !f.count(QStringLiteral("error"));
    return ok ? 0 : 1;
}
