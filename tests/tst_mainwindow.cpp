#include <csignal>
#include <cstring>
#include <functional>

#include <QAccessible>
#include <QDBusConnection>
#include <QDirIterator>
#include <QHeaderView>
#include <QHelpEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QToolTip>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QWindow>

#include "app/desktopopener.h"
#include "app/dialogs.h"
#include "app/galleryitemdelegate.h"
#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "app/mainwindow.h"
#include "app/pelixapplication.h"
#include "app/translations.h"
#include "app/windowframe.h"
#include "catalogue/catalogue.h"
#include "catalogue/galleryrules.h"
#include "download/downloadtypes.h"
#include "platform/runlock.h"
#include "platform/stopsignals.h"
#include "platform/workerpool.h"
#include "record/runrecord.h"
#include "tests/support/contextmenu.h"
#include "tests/support/eventloopgap.h"
#include "tests/support/recordedstate.h"
#include "tests/support/runendings.h"
#include "tests/support/testfiles.h"
#include "tests/support/testpictures.h"
#include "tools/pictureserver.h"

// The desktop's notification service, on a session bus of the test's own: keeps what it is told.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Told {
        QString app, summary, body;
        QVariantMap hints;
    };
    QList<Told> told;

public slots:
    Q_SCRIPTABLE uint Notify(const QString &app, uint, const QString &, const QString &summary,
                             const QString &body, const QStringList &, const QVariantMap &hints, int) {
        told.append({app, summary, body, hints});
        return uint(told.size());
    }
};

// A private session bus: dbus-daemon started for the test and ended with it.
struct PrivateSessionBus {
    QProcess daemon;
    QString address;
    bool start() {
        daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
        if (!daemon.waitForStarted(10000))
            return false;
        for (int i = 0; i < 100 && !daemon.canReadLine(); ++i)
            daemon.waitForReadyRead(100);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        return !address.isEmpty();
    }
    ~PrivateSessionBus() {
        daemon.terminate();
        daemon.waitForFinished(10000);
    }
};

// Waits for a message box to appear, hands it to `inspect`, then dismisses it.
static void answerNextBox(std::function<void(QMessageBox *)> inspect,
                          QMessageBox::StandardButton button = QMessageBox::Ok) {
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, inspect, button] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (box && box->isVisible()) {
                timer->stop();
                timer->deleteLater();
                inspect(box);
                box->button(button)->click();
                return;
            }
        }
    });
    timer->start();
}

static bool onlyPictures(const QStringList &files) {
    static const QRegularExpression picture(QStringLiteral("^[^/]+/[^/]+/[1-9][0-9]*\\.jpg$"));
    for (const QString &f : files)
        if (!picture.match(f).hasMatch())
            return false;
    return true;
}

// The box around the pixels of `area` that stand out from `background`: text drawn there.
static QRect inkIn(const QImage &image, const QRect &area, const QColor &background) {
    QRect ink;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qAbs(qGray(image.pixel(x, y)) - qGray(background.rgb())) > 90)
                ink |= QRect(x, y, 1, 1);
    return ink;
}

// Where a tooltip asked of the view at the middle of `index` would stand; empty when none shows.
static QString tooltipAt(QTableView *view, const QModelIndex &index) {
    QToolTip::hideText(); // after a moment
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000))
        return QStringLiteral("(a tooltip that does not go)");
    view->scrollTo(index);
    const QPoint at = view->visualRect(index).center();
    QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &help);
    return QToolTip::isVisible() ? QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText()
                                 : QString();
}

// A pelix.conf of the test's own in place of the user's, while it lives.
class OwnSettings {
public:
    explicit OwnSettings(const QByteArray &text) : m_old(qgetenv("XDG_CONFIG_HOME")) {
        QDir().mkpath(m_dir.filePath("pelix"));
        QFile conf(file());
        if (conf.open(QIODevice::WriteOnly))
            conf.write(text);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
    }
    ~OwnSettings() { m_old.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", m_old); }
    QString file() const { return m_dir.filePath("pelix/pelix.conf"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

// The main window on a catalogue: the set-up of most tests here.
// The ways a running download can be stopped.
enum class StopBy { Button, Escape, Closing, Signal };
Q_DECLARE_METATYPE(StopBy)

struct WindowOn {
    explicit WindowOn(const QString &catalogue)
        : db(std::make_shared<const Catalogue>(catalogue)), w(pool, db) {}
    WorkerPool pool;
    std::shared_ptr<const Catalogue> db;
    MainWindow w;
};

// The same, shown and made active.
struct ShownWindow : WindowOn {
    explicit ShownWindow(const QString &catalogue) : WindowOn(catalogue) {
        w.show();
        w.activateWindow();
        active = QTest::qWaitForWindowActive(&w);
    }
    bool active = false;
};

// The message boxes on screen.
static QList<QMessageBox *> visibleBoxes() {
    QList<QMessageBox *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            found << box;
    return found;
}

// `box` is the one box on screen, over `window` and holding the keyboard, so that Enter and Esc
// reach it.
// Runs what is already queued for the window's thread (posted events, queued calls, reports in
// the mailbox and what they queue in turn), so that a check that something did not happen is made
// after everything that could have made it happen.
static void handleQueuedEvents() {
    for (int pass = 0; pass < 4; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

static bool isOnTopWithKeyboard(QMessageBox *box, QWidget *window) {
    return box && visibleBoxes() == QList<QMessageBox *>{box} && box->windowModality() == Qt::WindowModal &&
           box->windowHandle() && box->windowHandle()->transientParent() == window->windowHandle() &&
           QApplication::activeWindow() == box && box->isAncestorOf(QApplication::focusWidget());
}

class TestMainWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_work;
    QTemporaryDir m_user;
    QString m_home;
    QList<QUrl> m_opened;

    void trigger(MainWindow &w, const char *name) { w.findChild<QAction *>(name)->trigger(); }

    // 清理缓存, agreed to by a box already arranged, and then the clearing's end, which comes from
    // a worker.
    void clearCache(MainWindow &w) {
        QSignalSpy cleared(&w, &MainWindow::cacheCleared);
        trigger(w, "clearCacheAction");
        QVERIFY(cleared.wait(10000));
    }

    // A window over the demo catalogue, whose pictures answer after `latencyMs` on a port of the
    // test's own (see DemoPictures), shown and listing all its galleries. Null when the server
    // cannot start or the list does not come.
    struct DemoWindow : WindowOn {
        explicit DemoWindow(std::unique_ptr<DemoPictures> served)
            : WindowOn(served->catalogue()), pictures(std::move(served)) {}
        std::unique_ptr<DemoPictures> pictures;
    };
    enum class Shown { Normal, Minimised };
    std::unique_ptr<DemoWindow> listedDemoWindow(int latencyMs, Shown shown = Shown::Normal) {
        QString error;
        auto pictures = startDemoPictures(latencyMs, &error);
        if (!pictures) {
            qWarning("the demo picture server cannot start: %s", qPrintable(error));
            return nullptr;
        }
        auto window = std::make_unique<DemoWindow>(std::move(pictures));
        if (shown == Shown::Minimised)
            window->w.showMinimized();
        else
            window->w.show();
        if (!listsTheDemo(window->w)) {
            qWarning("the demo catalogue was not listed");
            return nullptr;
        }
        return window;
    }

    // Lists the whole demo catalogue, answering the empty-keyword notice: all eight galleries.
    bool listsTheDemo(MainWindow &w) {
        QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
        answerNextBox([](QMessageBox *) {});
        w.findChild<QPushButton *>("queryButton")->click();
        return done.wait(10000) && w.galleryList().rowCount() == 8;
    }
    QString cache() const { return m_work.filePath("CaChe"); }

    // Searches `keyword` and waits for the list, answering the empty keyword's notice.
    void search(MainWindow &w, const QString &keyword) {
        QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
        w.findChild<QLineEdit *>("keywordEdit")->setText(keyword);
        if (keyword.isEmpty())
            answerNextBox([](QMessageBox *) {});
        w.onQuery();
        QVERIFY(done.wait(10000));
    }

    // 下载选中的组图 from the list's menu, in a window of its own, on the demo list's first two
    // galleries; the second picture of the first fails (`failing`). The run's folder in `runFolder`.
    void downloadTheSelection(WorkerPool &pool, const std::shared_ptr<const Catalogue> &db,
                              const DownloadRun::PictureLookup &lookup, const QString &failing,
                              QString &runFolder) {
        MainWindow w(pool, db);
        w.setPictureLookup(lookup);
        w.show();
        QVERIFY(listsTheDemo(w));
        auto *view = w.findChild<QTableView *>("galleryView");
        GalleryListModel &list = w.galleryList();
        QCOMPARE(list.title(0), QStringLiteral("失联的相册"));
        QCOMPARE(list.title(1), QStringLiteral("古镇小巷"));
        // As an earlier run left it.
        list.setProgress(5, {GalleryProgress::State::Done, 3, 4, 4});

        // The Menu key opens the menu on the list.
        view->setFocus();
        view->selectionModel()->select(list.index(0, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view->selectionModel()->select(list.index(1, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QStringList offered;
        QVERIFY(useMenuOpenedBy(view, Qt::Key_Menu, [&](QMenu *menu) {
            for (QAction *a : menu->actions())
                offered << a->text();
            menu->close();
        }));
        QVERIFY(offered.contains(QStringLiteral("下载选中的组图")));
        QVERIFY(offered.contains(QStringLiteral("重试失败的图片")));
        // Never downloaded: nothing to fetch again.
        QVERIFY(!w.findChild<QAction *>("retryFailedAction")->isEnabled());

        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        answerNextBox([](QMessageBox *) {});
        QVERIFY(w.findChild<QAction *>("downloadSelectedAction")->isEnabled());
        w.findChild<QAction *>("downloadSelectedAction")->trigger();
        QVERIFY(w.isDownloading());
        // A run starts afresh only on its own rows.
        QCOMPARE(statusText(list.row(5).progress), QStringLiteral("√ 3"));
        QVERIFY(ended.wait(10000));
        const auto summary = ended.first().first().value<DownloadSummary>();
        runFolder = summary.runFolder;
        QCOMPARE(filesBelow(runFolder),
                 (QStringList{QStringLiteral("古镇小巷/1.jpg"), QStringLiteral("失联的相册/1.jpg")}));
        QCOMPARE(statusText(list.row(0).progress), QStringLiteral("失败"));
        QCOMPARE(statusText(list.row(1).progress), QStringLiteral("√ 0"));
        for (int r = 2; r < list.rowCount(); ++r)
            QCOMPARE(statusText(list.row(r).progress),
                     r == 5 ? QStringLiteral("√ 3") : QStringLiteral(" - "));
        const QString tip = list.data(list.index(0, GalleryListModel::Status), Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains(QStringLiteral("第 2 张：HTTP 404")) && tip.contains(failing), qPrintable(tip));
        QTRY_VERIFY(!w.findChild<QMessageBox *>());
    }

    // Closing the window during a run, and 确定 to the question whether to stop it.
    void closeAndConfirm(MainWindow &w) {
        w.close();
        auto *question = w.findChild<QMessageBox *>("confirmClose");
        QVERIFY(question && question->isVisible());
        question->button(QMessageBox::Ok)->click();
        QVERIFY(!w.isVisible());
    }

    // `signal` raised as from outside, with the program's own handling of it, and main()'s event
    // loop run until the program quits with 128 + signal.
    void stopBySignal(MainWindow &w, int signal, QElapsedTimer &sinceSignal) {
        QVERIFY(StopSignals::install());
        const auto restore = qScopeGuard([] {
            for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
                std::signal(s, SIG_DFL);
        });
        PelixApplication::quitOnStopSignals(w);
        // Raised here, it waits in the signal pipe for the event loop that main() runs.
        QTimer guard;
        guard.callOnTimeout([] { QApplication::exit(-1); });
        guard.start(60000);
        sinceSignal.start();
        ::raise(signal);
        QCOMPARE(QApplication::exec(), 128 + signal);
        QVERIFY(!w.findChild<QMessageBox *>("confirmClose"));
    }

private slots:
    void initTestCase() {
        QVERIFY(installChineseTranslations());
        qRegisterMetaType<DownloadSummary>();
        keepUserFilesIn(m_user.path());
        m_home = QDir::currentPath();
        DesktopOpener::setHandler([this](const QUrl &url) {
            m_opened << url;
            return true;
        });
    }
    void init() {
        QVERIFY(QDir::setCurrent(m_work.path()));
        QFile::remove(cache()); // a link that a failed test left behind
        QDir(cache()).removeRecursively();
        m_opened.clear();
    }
    void cleanup() { QDir::setCurrent(m_home); }

    void homePageOpensInBrowser() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        trigger(w, "homePageAction");
        QCOMPARE(m_opened, QList<QUrl>{QUrl(QStringLiteral(PELIX_HOMEPAGE))});
        QCOMPARE(m_opened.first().scheme(), QStringLiteral("https"));
    }

    void openFolderCreatesCacheFirst() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        QVERIFY(!QFileInfo::exists(cache()));
        trigger(w, "openCacheAction");
        QVERIFY(QFileInfo(cache()).isDir());
        QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(cache())});
    }

    void openerMissingTellsWhere() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        const auto previous = DesktopOpener::setHandler([](const QUrl &) { return false; });
        QString told;
        answerNextBox([&](QMessageBox *box) { told = box->text(); });
        trigger(w, "openCacheAction");
        QTRY_VERIFY(told.contains(cache()));
        told.clear();
        answerNextBox([&](QMessageBox *box) { told = box->text(); });
        trigger(w, "homePageAction");
        QTRY_VERIFY(told.contains(QStringLiteral(PELIX_HOMEPAGE)));
        DesktopOpener::setHandler(previous);
    }

    // The question says, on its second line, what clearing deletes (counted off the window's
    // thread); a run folder another program is downloading into is neither counted nor deleted.
    void clearCacheAsksFirst() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        QVERIFY(QDir().mkpath(cache() + "/20260101120000/gallery"));
        QVERIFY(writeFile(cache() + "/20260101120000/gallery/1.jpg", QByteArray(3000, 'a')));
        QVERIFY(writeFile(cache() + "/20260101120000/gallery/2.jpg", QByteArray(100, 'b')));
        QVERIFY(QDir().mkpath(cache() + "/20260102120000"));
        QVERIFY(writeFile(cache() + "/20260102120000/notes.txt"));
        // Another program's run going on: its lock is held (here, by another lock of this process,
        // which the system keeps apart as it would another program's).
        const QString busy = cache() + "/20260103120000";
        QVERIFY(QDir().mkpath(busy + "/g"));
        QVERIFY(writeFile(busy + "/g/1.jpg"));
        const qint64 busyRun = RunRecord(RunRecord::defaultFile()).addRun(busy, m_work.path());
        RunLock busyLock = RunLock::take(busy, RunLock::Purpose::Download);
        QVERIFY(busyLock.held());

        QStringList buttons;
        QString defaultButton;
        answerNextBox(
            [&](QMessageBox *box) {
                QCOMPARE(box->windowTitle(), QStringLiteral("警告"));
                QCOMPARE(
                    box->text(),
                    QStringLiteral("确定要清理缓存?\n将删除 2 个下载文件夹，3 个文件，共 3.03 KiB。\n"
                                   "另一个程序正在下载到以下文件夹，不会删除：\n") +
                        busy +
                        QStringLiteral("（正在由进程 %1 下载）").arg(QCoreApplication::applicationPid()));
                QCOMPARE(box->icon(), QMessageBox::NoIcon);
                for (QAbstractButton *b : box->buttons())
                    buttons << b->text().remove('&');
                defaultButton = box->defaultButton()->text().remove('&');
            },
            QMessageBox::Cancel);
        trigger(w, "clearCacheAction");
        QTRY_COMPARE(buttons.size(), 2);
        QTRY_VERIFY(!w.findChild<QMessageBox *>("confirmClear"));
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"取消", "确定"}));
        QCOMPARE(defaultButton, QStringLiteral("确定"));
        QVERIFY(!w.isClearingCache());
        QVERIFY(QFileInfo::exists(cache() + "/20260101120000/gallery/1.jpg"));

        answerNextBox([](QMessageBox *) {});
        clearCache(w);
        QVERIFY(QFileInfo(cache()).isDir());
        QCOMPARE(
            QDir(cache()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            QStringList{QFileInfo(busy).fileName()});
        QCOMPARE(filesBelow(busy), QStringList{"g/1.jpg"});
        RunRecord(RunRecord::defaultFile()).finishRun(busyRun, RunEnding::Completed);
        busyLock.release();
        answerNextBox([](QMessageBox *) {});
        clearCache(w);
        QVERIFY(QDir(cache()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    }

    // A run that ends while the window is not the active one is told to the desktop too: a
    // notification with the notice's first line and the counts, through the session bus's
    // notification service. While the user is in the window, the notice is enough.
    void endOfARunReachesTheDesktopWhenTheWindowIsNotActive() {
        PrivateSessionBus bus;
        if (!bus.start())
            QSKIP("dbus-daemon cannot be started here");
        FakeNotifications service;
        QDBusConnection serviceSide = QDBusConnection::connectToBus(bus.address, QStringLiteral("fake"));
        auto disconnect = qScopeGuard([&] { QDBusConnection::disconnectFromBus(QStringLiteral("fake")); });
        QVERIFY(serviceSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                           QDBusConnection::ExportScriptableSlots));
        QVERIFY(serviceSide.registerService(QStringLiteral("org.freedesktop.Notifications")));
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
        auto unset = qScopeGuard([] { qunsetenv("DBUS_SESSION_BUS_ADDRESS"); });

        auto demo = listedDemoWindow(0, Shown::Minimised);
        QVERIFY(demo);
        MainWindow &w = demo->w;
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        answerNextBox([](QMessageBox *) {});
        w.findChild<QPushButton *>("downloadButton")->click();
        QVERIFY(ended.wait(30000));
        QTRY_COMPARE_WITH_TIMEOUT(service.told.size(), 1, 30000);
        QCOMPARE(service.told[0].app, QStringLiteral("Pelix"));
        QCOMPARE(service.told[0].summary, QStringLiteral("下载完毕！"));
        QCOMPARE(service.told[0].body,
                 QStringLiteral("已保存 46 张，失败 1 张。\n有失败图片的组图：失联的相册"));
        QCOMPARE(service.told[0].hints.value("desktop-entry").toString(), QStringLiteral("pelix"));

        // In the window the user is working in, nothing goes to the desktop.
        w.showNormal();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        ended.clear();
        QTRY_VERIFY(w.findChild<QPushButton *>("downloadButton")->isEnabled());
        answerNextBox([](QMessageBox *) {});
        w.findChild<QPushButton *>("downloadButton")->click();
        QVERIFY(ended.wait(30000));
        QTRY_VERIFY(visibleBoxes().isEmpty());
        QCOMPARE(service.told.size(), 1);
    }

    // However a run ends, the window hears of it once: the buttons come back, and the notice's first
    // line says how it ended, followed by what happened to the pictures.
    void everyEndingIsSaidOnce_data() {
        QTest::addColumn<QString>("kind");
        for (const QString &kind : RunEndings::kinds)
            QTest::newRow(qPrintable(kind)) << kind;
    }
    void everyEndingIsSaidOnce() {
        QFETCH(QString, kind);
        PictureServer server;
        QVERIFY(server.start());
        QString skip;
        auto undo = qScopeGuard(RunEndings::arrange(kind, m_work.path(), RunRecord::defaultFile(), &skip));
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        WindowOn on(demoCatalogue());
        MainWindow &w = on.w;
        w.show();
        QVERIFY(listsTheDemo(w));
        QStringList titles;
        for (const ListedGallery &row : w.galleryList().rows())
            titles << row.title;
        w.setPictureLookup(RunEndings::lookup(kind, server, titles));
        const RunEndings::Expected expected = RunEndings::expected(kind, int(titles.size()));
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        auto *download = w.findChild<QPushButton *>("downloadButton");
        QString text;
        answerNextBox([&](QMessageBox *box) { text = box->text(); });
        download->click();
        if (expected.stopAfterFirstGallery) {
            QTRY_COMPARE_WITH_TIMEOUT(statusText(w.galleryList().row(0).progress), QStringLiteral("√ 2"),
                                      20000);
            download->click(); // 停止
        }
        QVERIFY(ended.wait(60000));
        QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty(), 10000);
        // The run's job has returned: a second ending it had posted would be queued, and runs here.
        QTRY_COMPARE_WITH_TIMEOUT(on.pool.running(), size_t(0), 60000);
        handleQueuedEvents();
        QCOMPARE(ended.size(), 1);
        const auto summary = ended.first().first().value<DownloadSummary>();
        QCOMPARE(summary.ending(), expected.ending);
        if (expected.saved >= 0)
            QCOMPARE(summary.picturesSaved, expected.saved);
        QCOMPARE(!summary.recordError.isEmpty(), expected.recordError);
        const QStringList lines = text.split('\n');
        switch (expected.ending) {
        case RunEnding::Completed:
            QCOMPARE(lines.first(), QStringLiteral("下载完毕！"));
            break;
        case RunEnding::Stopped:
            QCOMPARE(lines.first(), QStringLiteral("下载已停止"));
            break;
        case RunEnding::Failed:
            QCOMPARE(lines.first(), summary.error);
            QVERIFY2(summary.error.contains(expected.errorHas), qPrintable(summary.error));
            break;
        }
        // The counts, as a finished run gives them.
        const QString counts =
            summary.picturesSaved == 0 ? QStringLiteral("没有保存任何图片")
            : summary.picturesFailed == 0
                ? QStringLiteral("已保存 %1 张图片。").arg(summary.picturesSaved)
                : QStringLiteral("已保存 %1 张，失败 %2 张。")
                      .arg(QString::number(summary.picturesSaved), QString::number(summary.picturesFailed));
        QVERIFY2(lines.value(1).startsWith(counts), qPrintable(text));
        QCOMPARE(text.contains(QStringLiteral("这次下载没有记录")), expected.recordError);
        QCOMPARE(download->text(), QStringLiteral("下载"));
        QVERIFY(w.findChild<QPushButton *>("queryButton")->isEnabled());
        QTRY_VERIFY(!w.findChild<QMessageBox *>());
    }

    void downloadRunsToTheEnd() {
        auto demo = listedDemoWindow(0);
        QVERIFY(demo);
        MainWindow &w = demo->w;
        auto *btn2 = w.findChild<QPushButton *>("queryButton");
        auto *btn3 = w.findChild<QPushButton *>("downloadButton");
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        QString caption, text;
        answerNextBox([&](QMessageBox *box) {
            caption = box->windowTitle();
            text = box->text();
        });
        btn3->click();
        QCOMPARE(btn3->text(), QStringLiteral("停止"));
        QVERIFY(!btn2->isEnabled());
        QVERIFY(ended.wait(30000));
        // "下载完毕！" first, then what happened.
        QTRY_COMPARE_WITH_TIMEOUT(text.section('\n', 0, 0), QStringLiteral("下载完毕！"), 30000);
        QCOMPARE(text.section('\n', 1),
                 QStringLiteral("已保存 46 张，失败 1 张。\n有失败图片的组图：失联的相册"));
        QCOMPARE(caption, QStringLiteral("提示信息"));
        QCOMPARE(btn3->text(), QStringLiteral("下载"));
        QVERIFY(btn2->isEnabled());

        // The run folder opens once the notice is dismissed.
        const auto summary = ended.first().first().value<DownloadSummary>();
        QTRY_COMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(summary.runFolder)});
        QVERIFY(summary.runFolder.startsWith(cache() + "/"));
        const QStringList files = filesBelow(cache());
        QCOMPARE(files.size(), 46); // one picture of the demo lives on a closed port
        QVERIFY(onlyPictures(files));
        const GalleryListModel &list = w.galleryList();
        for (int r = 0; r < list.rowCount(); ++r) {
            const ListedGallery &row = list.row(r);
            const QString expected = row.title == QStringLiteral("失联的相册")
                                         ? QStringLiteral("失败")
                                         : GalleryStatus::saved(row.count.toInt() - 1);
            QCOMPARE(statusText(row.progress), expected);
        }
        QCOMPARE(list.progressValue(), list.progressMaximum());
    }

    // Tab and Shift+Tab go round the controls and leave the list at once, wherever its current
    // cell is; Ctrl+F and Ctrl+L come back to the keyword with its text selected.
    void keyboardMovesBetweenControls() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto *keyword = w.findChild<QLineEdit *>("keywordEdit");
        auto *query = w.findChild<QPushButton *>("queryButton");
        auto *download = w.findChild<QPushButton *>("downloadButton");
        auto *view = w.findChild<QTableView *>("galleryView");
        QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
        QTest::keyClicks(keyword, "a");
        QTest::keyClick(keyword, Qt::Key_Return);
        QVERIFY(done.wait(10000));
        QVERIFY(w.galleryList().rowCount() > 3);

        auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
            return QApplication::focusWidget();
        };
        QCOMPARE(QApplication::focusWidget(), keyword);
        QCOMPARE(press(Qt::Key_Tab), query);
        QCOMPARE(press(Qt::Key_Tab), download);
        QCOMPARE(press(Qt::Key_Tab), view);
        QCOMPARE(press(Qt::Key_Tab), keyword);
        QCOMPARE(press(Qt::Key_Backtab, Qt::ShiftModifier), view);
        QCOMPARE(press(Qt::Key_Backtab, Qt::ShiftModifier), download);
        for (const QModelIndex &cell : {view->model()->index(0, 0), view->model()->index(2, 1),
                                        view->model()->index(3, GalleryListModel::ColumnCount - 1)}) {
            view->setFocus();
            view->setCurrentIndex(cell);
            QCOMPARE(press(Qt::Key_Tab), keyword);
            view->setFocus();
            view->setCurrentIndex(cell);
            QCOMPARE(press(Qt::Key_Backtab, Qt::ShiftModifier), download);
        }

        for (const QKeySequence &keys :
             {QKeySequence(Qt::CTRL | Qt::Key_F), QKeySequence(Qt::CTRL | Qt::Key_L)}) {
            view->setFocus();
            keyword->deselect();
            QTest::keySequence(QApplication::focusWidget(), keys);
            QCOMPARE(QApplication::focusWidget(), keyword);
            QCOMPARE(keyword->selectedText(), QStringLiteral("a"));
        }
    }

    // Every way of stopping a run ends it the same: at once, without asking, its transfers aborted
    // and their partial files removed, the record saying it was stopped, and the window told once
    // (or, when it was closed, gone without waiting for the run). 停止, Esc, closing the window
    // (once agreed to) and the signals that end a program on logout (SIGTERM, SIGHUP) or from a
    // terminal (SIGINT, SIGQUIT), after which the event loop is left with 128 + the signal's
    // number, which main() returns.
    void everyStopEndsTheRunOnce_data() {
        QTest::addColumn<StopBy>("by");
        QTest::addColumn<int>("signal");
        QTest::addRow("停止") << StopBy::Button << 0;
        QTest::addRow("Esc") << StopBy::Escape << 0;
        QTest::addRow("closing, 确定") << StopBy::Closing << 0;
        for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
            QTest::addRow("SIG%s", sigabbrev_np(signal)) << StopBy::Signal << signal;
    }
    void everyStopEndsTheRunOnce() {
        QFETCH(StopBy, by);
        QFETCH(int, signal);
        PictureServer server;
        QVERIFY(server.start());
        std::vector<std::optional<QString>> urls;
        for (int i = 0; i < 12; ++i) // the stalled ones end only when stopped
            urls.push_back(pictureOn(server, "w" + QByteArray::number(i),
                                     i % 3 == 0 ? "size=3000" : "size=200000&stall=1"));
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(fixture("catalogue-edge.mdb"));
        auto w = std::make_unique<MainWindow>(pool, db);
        QSignalSpy loaded(w.get(), &MainWindow::catalogueLoaded);
        w->setPictureLookup([urls](const QString &) { return urls; });
        w->show();
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QVERIFY(!loaded.isEmpty() || loaded.wait(10000)); // it may have come while the window activated
        w->galleryList().appendRows({{1, "g", "12", {}}});
        auto *view = w->findChild<QTableView *>("galleryView");
        auto *download = w->findChild<QPushButton *>("downloadButton");
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Escape); // without a run, Esc does nothing
        QVERIFY(!w->isDownloading());

        QSignalSpy ended(w.get(), &MainWindow::downloadEnded);
        download->click();
        QVERIFY(w->isDownloading());
        auto partialFiles = [&] { return temporaryFilesIn(cache()); };
        QTRY_VERIFY_WITH_TIMEOUT(partialFiles().size() >= 4, 30000);
        const QString runFolder =
            cache() + '/' + QDir(cache()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);

        // Only 停止 and Esc leave a window to tell the user; the answer is not armed otherwise, where
        // no box would take it.
        QString notice;
        QElapsedTimer sinceSignal;
        switch (by) {
        case StopBy::Button:
            answerNextBox([&](QMessageBox *box) { notice = box->text(); });
            download->click();
            break;
        case StopBy::Escape:
            answerNextBox([&](QMessageBox *box) { notice = box->text(); });
            QTest::keyClick(view, Qt::Key_Escape);
            break;
        case StopBy::Closing:
            closeAndConfirm(*w);
            w.reset();
            break;
        case StopBy::Signal:
            stopBySignal(*w, signal, sinceSignal);
            break;
        }
        if (QTest::currentTestFailed())
            return;

        if (w) {
            QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 30000);
            QVERIFY(ended.first().first().value<DownloadSummary>().stopped);
            QCOMPARE(ended.first().first().value<DownloadSummary>().runFolder, runFolder);
            QVERIFY(!w->isDownloading());
            QCOMPARE(download->text(), QStringLiteral("下载"));
            if (by != StopBy::Signal) // "下载已停止" first, then what the run got to
                QTRY_COMPARE_WITH_TIMEOUT(notice.section('\n', 0, 0), QStringLiteral("下载已停止"), 30000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(pool.running(), size_t(0), 60000);
        handleQueuedEvents();
        QCOMPARE(ended.size(), w ? 1 : 0);
        if (by == StopBy::Signal) {
            // The run's end and the one-second bound have both come by now; only the first left
            // the event loop, and a loop started later runs until it is told to stop.
            QTRY_VERIFY_WITH_TIMEOUT(sinceSignal.elapsed() > 1000, 10000);
            QEventLoop later;
            QTimer::singleShot(0, &later, [&later] { later.exit(7); });
            QCOMPARE(later.exec(), 7);
        }
        QCOMPARE(partialFiles(), QStringList());
        QVERIFY2(onlyPictures(filesBelow(cache())), qPrintable(filesBelow(cache()).join(' ')));
        QCOMPARE(recordedState(runFolder), QStringLiteral("stopped at an end"));
        QVERIFY(m_opened.isEmpty());
    }

    // While pictures are being written, 清理缓存 is refused and the run's folder stays.
    void clearingIsRefusedDuringADownload() {
        auto demo = listedDemoWindow(400);
        QVERIFY(demo);
        MainWindow &w = demo->w;
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        w.findChild<QPushButton *>("downloadButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cache()).isDir(), 30000);
        QString refusal;
        answerNextBox([&](QMessageBox *box) { refusal = box->text(); });
        trigger(w, "clearCacheAction");
        QTRY_VERIFY(refusal.contains(QStringLiteral("下载")));
        QVERIFY(QFileInfo(cache()).isDir());
        QString notice;
        answerNextBox([&](QMessageBox *box) { notice = box->text(); });
        w.findChild<QPushButton *>("downloadButton")->click(); // 停止
        QVERIFY(ended.wait(30000));
        QTRY_COMPARE_WITH_TIMEOUT(notice.section('\n', 0, 0), QStringLiteral("下载已停止"), 30000);
        QVERIFY2(onlyPictures(filesBelow(cache())), qPrintable(filesBelow(cache()).join(' ')));
    }

    // Closing during a download asks first, once however often it is asked: 取消 keeps the run
    // going (确定 stops it: see everyStopEndsTheRunOnce). Without a download the window closes at
    // once.
    void closingDuringDownloadAsksFirst() {
        auto demo = listedDemoWindow(400);
        QVERIFY(demo);
        MainWindow &w = demo->w;
        w.close();
        QVERIFY(!w.isVisible());
        QVERIFY(!w.findChild<QMessageBox *>("confirmClose"));
        w.show();

        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        w.findChild<QPushButton *>("downloadButton")->click();
        QVERIFY(w.isDownloading());
        w.close();
        auto *box = w.findChild<QMessageBox *>("confirmClose");
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->text(), QStringLiteral("正在下载，确定要退出吗？"));
        QCOMPARE(box->icon(), QMessageBox::NoIcon);
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QStringList buttons;
        for (QAbstractButton *b : box->buttons())
            buttons << b->text().remove('&');
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"取消", "确定"}));
        w.close(); // a second request while asking asks no second question
        QCOMPARE(w.findChildren<QMessageBox *>("confirmClose").size(), 1);

        box->button(QMessageBox::Cancel)->click();
        QTRY_VERIFY(!w.findChild<QMessageBox *>("confirmClose"));
        QVERIFY(w.isVisible());
        handleQueuedEvents();
        QVERIFY(w.isDownloading());
        QVERIFY(ended.isEmpty());
        QString notice;
        answerNextBox([&](QMessageBox *box) { notice = box->text(); });
        w.findChild<QPushButton *>("downloadButton")->click(); // 停止
        QVERIFY(ended.wait(30000));
        QTRY_COMPARE_WITH_TIMEOUT(notice.section('\n', 0, 0), QStringLiteral("下载已停止"), 30000);
    }

    void clearCacheNeverFollowsLinks() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.filePath("keep.jpg")));
        QVERIFY(QDir().mkpath(cache() + "/run"));
        QVERIFY(QFile::link(outside.path(), cache() + "/run/link-to-outside"));
        QVERIFY(QFile::link(outside.filePath("keep.jpg"), cache() + "/file-link"));
        answerNextBox([](QMessageBox *) {});
        clearCache(w);
        QVERIFY(QFileInfo::exists(outside.filePath("keep.jpg")));
        QVERIFY(!QFileInfo(cache() + "/run/link-to-outside").isSymLink());
        QVERIFY(QDir(cache()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));

        // A cache root that is itself a link is not deleted through; the user is told.
        QVERIFY(QDir(cache()).removeRecursively());
        QVERIFY(QFile::link(outside.path(), cache()));
        QString told;
        answerNextBox([&](QMessageBox *) { answerNextBox([&](QMessageBox *box) { told = box->text(); }); });
        clearCache(w);
        QTRY_VERIFY2(told.contains(cache()), qPrintable(told));
        QVERIFY(QFileInfo::exists(outside.filePath("keep.jpg")));
        QFile::remove(cache());
    }

    void clearCacheReportsWhatStays() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        QVERIFY(QDir().mkpath(cache() + "/run/locked"));
        QVERIFY(writeFile(cache() + "/run/locked/1.jpg"));
        QVERIFY(writeFile(cache() + "/run/other.jpg"));
        // Root ignores file permissions, so an immutable file stands in for one we may not delete.
        const QByteArray locked = QFile::encodeName(cache() + "/run/locked/1.jpg");
        if (std::system(("chattr +i '" + locked + "' 2>/dev/null").constData()) != 0) {
            QFile::setPermissions(cache() + "/run/locked", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            if (QFile(cache() + "/run/locked/1.jpg").remove())
                QSKIP("cannot make an undeletable file here");
        }
        QString told;
        answerNextBox([&](QMessageBox *) { answerNextBox([&](QMessageBox *box) { told = box->text(); }); });
        clearCache(w);
        QTRY_VERIFY(!told.isEmpty());
        std::system(("chattr -i '" + locked + "' 2>/dev/null").constData());
        QFile::setPermissions(cache() + "/run/locked",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY2(told.contains("1.jpg"), qPrintable(told));
        QVERIFY(!QFileInfo::exists(cache() + "/run/other.jpg"));
        QVERIFY(QFileInfo(cache()).isDir());
    }

    void layoutAndTexts() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        QCOMPARE(w.windowTitle(), QStringLiteral("Pelix 图库下载器"));
        QCOMPARE(w.minimumSize(), w.maximumSize()); // fixed size
        QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(w.findChild<QPushButton *>("queryButton")->text(), QStringLiteral("查询"));
        QCOMPARE(w.findChild<QPushButton *>("downloadButton")->text(), QStringLiteral("下载"));
        QCOMPARE(w.findChild<QLabel *>("galleriesCounter")->text(), QStringLiteral("0"));
        QCOMPARE(w.findChild<QLabel *>("picturesCounter")->text(), QStringLiteral("0"));
        QStringList menu;
        for (QAction *a : w.menuBar()->actions())
            menu << a->text();
        QCOMPARE(menu, (QStringList{"网站首页", "清理缓存", "打开目录", "设置", "下载记录"}));
        auto *lv1 = w.findChild<QTableView *>("galleryView");
        QStringList headers;
        for (int c = 0; c < GalleryListModel::ColumnCount; ++c)
            headers << lv1->model()->headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"序号", "组图名称", "数量", "状态"}));
        // Design numbers are at 120 pixels per inch and follow the screen's resolution.
        const double scale = w.logicalDpiY() / MainWindow::designDpi;
        QCOMPARE(w.centralWidget()->width(), qRound(769 * scale));
        QCOMPARE(w.centralWidget()->height(), qRound(515 * scale));
        QCOMPARE(lv1->columnWidth(1), qRound(530 * scale));
        QCOMPARE(lv1->height(), qRound(372 * scale));
    }

    // Numbers stand against the right edge of their cells, titles against the left; the header
    // speaks in the rows' font.
    void listCellsAlignedHeaderInRowFont() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        search(w, "a b");
        auto *view = w.findChild<QTableView *>("galleryView");
        QCOMPARE(w.galleryList().row(0).count, QStringLiteral("12"));
        const QImage cells = view->viewport()->grab().toImage();
        for (int column : {0, 1, 2}) {
            const QRect cell = view->visualRect(view->model()->index(0, column)).adjusted(1, 1, -2, -2);
            const QRect ink = inkIn(cells, cell, view->palette().color(QPalette::Base));
            QVERIFY2(!ink.isEmpty(), qPrintable(QString::number(column)));
            const int left = ink.left() - cell.left(), right = cell.right() - ink.right();
            if (column == GalleryListModel::Title)
                QVERIFY2(left < right, qPrintable(QStringLiteral("%1 %2").arg(QString::number(left),
                                                                              QString::number(right))));
            else
                QVERIFY2(right < left && right < 8, qPrintable(QStringLiteral("%1 %2").arg(
                                                        QString::number(left), QString::number(right))));
        }

        const QHeaderView *header = view->horizontalHeader();
        QCOMPARE(QFontInfo(header->font()).family(), QFontInfo(view->font()).family());
        QCOMPARE(QFontInfo(header->font()).pixelSize(), QFontInfo(view->font()).pixelSize());
        QVERIFY(header->height() >= QFontMetrics(view->font()).height());
    }

    // A title the cell cuts short shows whole as a tooltip; a cell that shows all of its text
    // has none, unless its tooltip says something more.
    void tooltipOnlyWhereTextIsCut() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        search(w, ""); // the whole catalogue
        auto *view = w.findChild<QTableView *>("galleryView");
        const GalleryListModel &list = w.galleryList();
        int longRow = -1, shortRow = -1;
        for (int r = 0; r < list.rowCount(); ++r) {
            if (list.title(r).size() == 100)
                longRow = r;
            if (list.title(r) == QStringLiteral("春天的花"))
                shortRow = r;
        }
        QVERIFY(longRow >= 0 && shortRow >= 0);
        QCOMPARE(tooltipAt(view, list.index(longRow, GalleryListModel::Title)), list.title(longRow));
        QCOMPARE(tooltipAt(view, list.index(shortRow, GalleryListModel::Title)), QString());
        QCOMPARE(tooltipAt(view, list.index(longRow, GalleryListModel::Number)), QString());
        QCOMPARE(tooltipAt(view, list.index(longRow, GalleryListModel::Status)), QString());

        QStandardItemModel other(1, 1);
        other.setData(other.index(0, 0), QStringLiteral("失败"), Qt::DisplayRole);
        other.setData(other.index(0, 0), QStringLiteral("连接被拒绝"), Qt::ToolTipRole);
        QTableView plain;
        plain.setModel(&other);
        plain.setItemDelegate(new GalleryItemDelegate(&plain));
        plain.show();
        QCOMPARE(tooltipAt(&plain, other.index(0, 0)), QStringLiteral("连接被拒绝"));
        QToolTip::hideText();
    }

    // 组图数：, 图片数： and 保存路径： stand on one baseline with their values. A digit in place of
    // a label's colon sits on the label's baseline, so its foot must meet the value's digit's.
    void labelsAndValuesShareBaseline() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        const std::pair<const char *, const char *> pairs[] = {{"galleriesLabel", "galleriesCounter"},
                                                               {"picturesLabel", "picturesCounter"},
                                                               {"savePathLabel", "savePath"}};
        for (const auto &[labelName, valueName] : pairs) {
            auto *label = w.findChild<QLabel *>(labelName);
            auto *value = w.findChild<QLabel *>(valueName);
            QCOMPARE(label->parentWidget(), value->parentWidget());
            QVERIFY(!label->geometry().intersects(value->geometry()));
            QVERIFY(label->text().endsWith(u'：'));
            label->setText(label->text().chopped(1) + "1");
            value->setText("1");
            QWidget *panel = label->parentWidget();
            const QImage image = panel->grab().toImage();
            const QColor background = panel->palette().color(panel->backgroundRole());
            const QRect labelInk = inkIn(image, label->geometry(), background);
            // The digit: the last columns of the label's ink.
            const QRect digit =
                inkIn(image, QRect(labelInk.right() - 1, labelInk.top(), 2, labelInk.height()), background);
            const QRect valueInk = inkIn(image, value->geometry(), background);
            QVERIFY2(!digit.isEmpty() && !valueInk.isEmpty(), labelName);
            QVERIFY2(qAbs(digit.bottom() - valueInk.bottom()) <= 1,
                     qPrintable(QStringLiteral("%1: %2 against %3")
                                    .arg(QLatin1String(labelName), QString::number(digit.bottom()),
                                         QString::number(valueInk.bottom()))));
        }
    }

    // Chinese and Latin text alike sit in the middle of the keyword field, and the text does not
    // move when a Chinese character joins a Latin one.
    void keywordTextCentred() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        auto *keyword = w.findChild<QLineEdit *>("keywordEdit");
        keyword->clearFocus(); // no cursor among the ink
        const QColor base = keyword->palette().color(QPalette::Base);
        auto inkOf = [&](const QString &text) {
            keyword->setText(text);
            const QImage image = keyword->grab().toImage();
            return inkIn(image, QRect(3, 3, keyword->width() / 2, keyword->height() - 6), base);
        };
        const double middle = keyword->height() / 2.0;
        for (const QString &text :
             {QStringLiteral("长"), QStringLiteral("春天的花"), QStringLiteral("HELIX")}) {
            const QRect ink = inkOf(text);
            QVERIFY2(qAbs((ink.top() + ink.bottom() + 1) / 2.0 - middle) <= 1.5,
                     qPrintable(QStringLiteral("%1: ink %2..%3 in %4")
                                    .arg(text, QString::number(ink.top()), QString::number(ink.bottom()),
                                         QString::number(keyword->height()))));
        }
        const QRect latin = inkOf("H");
        const QRect mixed = inkOf(QStringLiteral("H长"));
        const QRect h = inkOf(QStringLiteral("H"));
        QCOMPARE(latin, h);
        const QRect stillH = [&] {
            keyword->setText(QStringLiteral("H长"));
            const QImage image = keyword->grab().toImage();
            return inkIn(image, QRect(latin.left(), 3, latin.width(), keyword->height() - 6), base);
        }();
        QVERIFY(mixed.width() > latin.width());
        QCOMPARE(stillH.bottom(), latin.bottom());
        QCOMPARE(stillH.top(), latin.top());
    }

    void programIconOnWindow() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        QVERIFY(!w.windowIcon().isNull());
        const QImage icon = w.windowIcon().pixmap(64, 64).toImage();
        QCOMPARE(icon.size(), QSize(64, 64));
        int drawn = 0;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x)
                drawn += qAlpha(icon.pixel(x, y)) > 0;
        QVERIFY2(drawn > 64 * 64 / 4, qPrintable(QString::number(drawn)));
    }

    // The catalogue reader slowed to a crawl: querying, superseding, downloading, clearing and
    // closing all return to the event loop at once, and a download never takes a list that is
    // still filling.
    void handlersNeverWaitForWorkers() {
        qputenv("PELIX_TEST_READER_ROW_DELAY_US", "30000"); // catalogue-edge in about a second
        const auto unset = qScopeGuard([] { qunsetenv("PELIX_TEST_READER_ROW_DELAY_US"); });
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        QVERIFY(QFile::copy(fixture("catalogue-edge.mdb"), path));
        QVERIFY(QDir().mkpath(cache() + "/run/g"));
        for (int i = 0; i < 3000; ++i)
            QVERIFY(writeFile(cache() + QStringLiteral("/run/g/%1.jpg").arg(i)));
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(path);
        auto w = std::make_unique<MainWindow>(pool, db);
        w->setPictureLookup([](const QString &) { return std::vector<std::optional<QString>>{}; });
        w->show();
        EventLoopGap gap;
        auto *keyword = w->findChild<QLineEdit *>("keywordEdit");
        auto *query = w->findChild<QPushButton *>("queryButton");
        auto *download = w->findChild<QPushButton *>("downloadButton");
        QSignalSpy searched(&w->gallerySearch(), &GallerySearch::finished);
        QSignalSpy ended(w.get(), &MainWindow::downloadEnded);

        // While the start-up reading goes on: a query, at once superseded by another.
        keyword->setText("a");
        query->click();
        keyword->setText("abc");
        query->click();
        QTRY_VERIFY(w->gallerySearch().isRunning());
        // 下载 is not available until the search is done, so it never takes a partial list.
        QVERIFY(!download->isEnabled());
        download->click();
        QVERIFY(!w->isDownloading());
        QVERIFY(searched.wait(10000));
        QCOMPARE(searched.count(), 1); // the superseded search never reports
        const std::vector<ListedGallery> expected = listGalleries(db->index()->searchGalleries("abc")).rows;
        QCOMPARE(expected.size(), size_t(2));
        QCOMPARE(w->galleryList().rows(), expected);
        QVERIFY(download->isEnabled());
        answerNextBox([](QMessageBox *) {}); // 下载完毕！
        download->click();
        QVERIFY(w->isDownloading());
        QVERIFY(ended.wait(10000));
        QTRY_VERIFY(!QApplication::activeModalWidget() && !w->findChild<QMessageBox *>());
        QCOMPARE(ended.first().first().value<DownloadSummary>().galleries, 2);

        // Clearing a cache of many files.
        answerNextBox([](QMessageBox *) {});
        clearCache(*w);
        QVERIFY(QDir(cache()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot));

        // The file changes, so the next search reads it again, so slowly that only a stop ends it
        // within the minute; the window closes meanwhile.
        qputenv("PELIX_TEST_READER_ROW_DELAY_US", "2000000");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        file.close();
        query->click();
        QTRY_VERIFY(w->gallerySearch().isRunning());
        w->close();
        w.reset();
        qInfo("longest event-loop gap: %lld ms of its own work, %lld ms on the clock", gap.longestMs(),
              gap.longestWallMs());
        QVERIFY2(gap.longestMs() < EventLoopGap::kLimitMs, qPrintable(QString::number(gap.longestMs())));
        // The reading was stopped: read to its end, it would take over a minute.
        QTRY_COMPARE_WITH_TIMEOUT(pool.running(), size_t(0), 30000);
    }

    // The list's context menu (right button or the Menu key) downloads only the selected rows as
    // a run of their own, and retries what failed; a run starts with no outcome of an earlier one
    // on any row; hovering "失败" tells which pictures and why. Retrying works from the record, in
    // a window opened afresh.
    void contextMenuDownloadsAndRetriesTheSelection() {
        PictureServer server;
        QVERIFY(server.start());
        QHash<QString, std::vector<std::optional<QString>>> galleries;
        const QString failing =
            QString::fromLatin1(server.url("/pic/menu-2?size=900&status=404&fail-first=1"));
        galleries.insert(QStringLiteral("失联的相册"),
                         {QString::fromLatin1(server.url("/pic/menu-1?size=800")), failing});
        galleries.insert(QStringLiteral("古镇小巷"),
                         {QString::fromLatin1(server.url("/pic/menu-3?size=700"))});
        auto lookup = [galleries](const QString &title) { return galleries.value(title); };
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(demoCatalogue());
        QString runFolder;
        downloadTheSelection(pool, db, lookup, failing, runFolder);
        if (QTest::currentTestFailed())
            return;

        // Opened again: the list knows nothing of the run, the record does.
        MainWindow w(pool, db);
        w.setPictureLookup(lookup);
        w.show();
        QVERIFY(listsTheDemo(w));
        auto *view = w.findChild<QTableView *>("galleryView");
        view->selectionModel()->select(w.galleryList().index(0, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // Offered for a gallery whose last run failed a picture, not for one whose run saved all.
        auto *retryAction = w.findChild<QAction *>("retryFailedAction");
        QTRY_VERIFY(retryAction->isEnabled());
        view->selectionModel()->select(w.galleryList().index(1, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QTRY_VERIFY(!retryAction->isEnabled());
        view->selectionModel()->select(w.galleryList().index(0, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QTRY_VERIFY(retryAction->isEnabled());
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        QString told;
        answerNextBox([&](QMessageBox *box) { told = box->text(); });
        retryAction->trigger();
        QVERIFY(ended.wait(10000));
        QTRY_VERIFY(!told.isEmpty());
        QCOMPARE(told, QStringLiteral("下载完毕！\n已保存 1 张图片。"));
        QCOMPARE(statusText(w.galleryList().row(0).progress), QStringLiteral("√ 1"));
        QCOMPARE(filesBelow(runFolder).size(), 3);
        QVERIFY(readFile(runFolder + QStringLiteral("/失联的相册/2.jpg")) == testPictureBytes(900, "menu-2"));
        QTRY_VERIFY(!w.findChild<QMessageBox *>());

        // 清理缓存 forgets the runs it deleted.
        QVERIFY(RunRecord(RunRecord::defaultFile()).runInFolder(runFolder));
        answerNextBox([](QMessageBox *) {});
        clearCache(w);
        QVERIFY(!QFileInfo::exists(runFolder));
        QVERIFY(!RunRecord(RunRecord::defaultFile()).runInFolder(runFolder));
    }

    void enterInKeywordFieldSearches() {
        WindowOn on(fixture("catalogue-edge.mdb"));
        MainWindow &w = on.w;
        w.show();
        QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
        auto *edtci = w.findChild<QLineEdit *>("keywordEdit");
        QTest::keyClicks(edtci, "abc");
        QTest::keyClick(edtci, Qt::Key_Return);
        QVERIFY(done.wait(10000));
        const GalleryListModel &list = w.galleryList();
        QCOMPARE(list.rowCount(), 2); // "abc" itself has the count "1 2" and is not listed
        QCOMPARE(list.data(list.index(0, GalleryListModel::Number), Qt::DisplayRole).toString(),
                 QStringLiteral("2"));
        QCOMPARE(list.data(list.index(0, GalleryListModel::Title), Qt::DisplayRole).toString(),
                 QStringLiteral("Summer ABC"));
        QCOMPARE(list.data(list.index(1, GalleryListModel::Title), Qt::DisplayRole).toString(),
                 QStringLiteral("summer abc"));
        QCOMPARE(list.data(list.index(1, GalleryListModel::Status), Qt::DisplayRole).toString(),
                 QStringLiteral(" - "));
        QCOMPARE(w.findChild<QLabel *>("galleriesCounter")->text(), QStringLiteral("2"));
        QCOMPARE(w.findChild<QLabel *>("picturesCounter")->text(), QStringLiteral("2"));
        QCOMPARE(w.findChild<QTableView *>("galleryView")->model()->rowCount(), 2);
    }

    // An empty keyword announces the wait, and the catalogue is listed once the notice is
    // dismissed. The notice has the keyboard meanwhile: Enter given to the window behind it
    // searches nothing, Enter on the notice dismisses it.
    void emptyKeywordAnnouncesTheWait() {
        ShownWindow shown(fixture("catalogue-edge.mdb"));
        QVERIFY(shown.active);
        MainWindow &w = shown.w;
        QSignalSpy started(&w.gallerySearch(), &GallerySearch::started);
        QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
        auto *keyword = w.findChild<QLineEdit *>("keywordEdit");
        keyword->setFocus();
        QTest::keyClick(keyword, Qt::Key_Return);
        QPointer<QMessageBox> box = Dialogs::of(&w).shown();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("提示信息"));
        QCOMPARE(box->text(), QStringLiteral("正在加载所有数据，稍等几秒！"));
        QCOMPARE(box->icon(), QMessageBox::NoIcon);
        QTRY_VERIFY(isOnTopWithKeyboard(box, &w));
        QTest::keyClick(w.windowHandle(), Qt::Key_Return); // as the window system delivers it
        handleQueuedEvents();
        QCOMPARE(started.count(), 0);
        QCOMPARE(visibleBoxes(), QList<QMessageBox *>{box});
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!box);
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 10000); // the search may end while the box goes
        QCOMPARE(started.count(), 1);
        QCOMPARE(w.findChild<QLabel *>("galleriesCounter")->text(), QStringLiteral("24"));
        QCOMPARE(w.findChild<QLabel *>("picturesCounter")->text(), QStringLiteral("90"));
    }

    void missingCatalogueIsExplainedAndRetried() {
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(path);
        QString startupError;
        answerNextBox([&](QMessageBox *box) { startupError = box->text(); });
        MainWindow w(pool, db);
        w.show();
        QTRY_VERIFY_WITH_TIMEOUT(startupError.contains(path), 10000);

        // A search tells why nothing can be listed.
        QString notice;
        answerNextBox([&](QMessageBox *box) {
            QCOMPARE(box->windowTitle(), QStringLiteral("提示信息"));
            notice = box->text();
        });
        auto *edtci = w.findChild<QLineEdit *>("keywordEdit");
        QTest::keyClicks(edtci, "x");
        QTest::keyClick(edtci, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(notice.contains(path), 10000);

        // The catalogue appears; the next search uses it.
        QVERIFY(QFile::copy(fixture("catalogue-edge.mdb"), path));
        QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
        QTest::keyClick(edtci, Qt::Key_Return);
        QVERIFY(done.wait(10000));
        QCOMPARE(w.galleryList().rowCount(), 1);
    }

    // A wrong value in pelix.conf is said in a notice when the window starts, and not again when
    // a download reads the settings.
    void wrongSettingSaidOnceAtStart() {
        const OwnSettings conf("[download]\nretries=many\nproxy=ftp://alice:S3cretPW@proxy.lan:3128\n");

        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(fixture("catalogue-edge.mdb"));
        QStringList told;
        answerNextBox([&](QMessageBox *box) {
            QCOMPARE(box->windowTitle(), QStringLiteral("提示信息"));
            told << box->text();
        });
        MainWindow w(pool, db);
        w.setPictureLookup([](const QString &) { return std::vector<std::optional<QString>>{}; });
        w.show();
        QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 30000);
        QCOMPARE(told.first(),
                 conf.file() +
                     QStringLiteral("：retries=many 无效（应为 0 到 10 之间的整数），已改用默认值 2\n") +
                     conf.file() +
                     QStringLiteral(
                         "：proxy=ftp://alice:***@proxy.lan:3128 无效（应为 http://、https://、socks5:// 或 "
                         "socks5h:// 开头的代理地址），已改用默认值（环境变量中的代理）"));

        search(w, "abc");
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        answerNextBox([&](QMessageBox *box) { told << box->text(); });
        w.findChild<QPushButton *>("downloadButton")->click();
        QVERIFY(ended.wait(10000));
        QTRY_COMPARE(told.size(), 2);
        QCOMPARE(told.last().section('\n', 0, 0),
                 QStringLiteral("下载完毕！")); // the settings are not said again
        handleQueuedEvents();
        QVERIFY(!w.findChild<QMessageBox *>());
    }

    // With no data.mdb beside the executable the window reads the user's own, under XDG_DATA_HOME
    // or else ~/.local/share; one put beside the executable later takes over; with neither, the
    // message names both places.
    void usersCatalogueWhenNoneBesideExecutable() {
        const QByteArray oldHome = qgetenv("HOME"), oldDataHome = qgetenv("XDG_DATA_HOME");
        const QString besideExe = Catalogue::defaultFilePath();
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            oldDataHome.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldDataHome);
            QFile::remove(besideExe);
        });
        QFile::remove(besideExe);
        QTemporaryDir home, dataHome;
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_DATA_HOME");
        QCOMPARE(Catalogue::userFilePath(), home.filePath(".local/share/pelix/data.mdb"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        const QString users = dataHome.filePath("pelix/data.mdb");
        QCOMPARE(Catalogue::userFilePath(), users);
        QCOMPARE(Catalogue::defaultPlaces(), (QStringList{besideExe, users}));
        QVERIFY(QDir().mkpath(dataHome.filePath("pelix")));
        QVERIFY(QFile::copy(fixture("catalogue-edge.mdb"), users));

        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(Catalogue::defaultPlaces());
        MainWindow w(pool, db);
        w.show();
        QCOMPARE(db->filePath(), users);
        search(w, "abc");
        QCOMPARE(w.galleryList().rowCount(), 2);

        QVERIFY(QFile::copy(fixture("catalogue-upper.mdb"), besideExe));
        QCOMPARE(db->filePath(), besideExe);
        search(w, "upper");
        QCOMPARE(w.galleryList().rowCount(), 1);

        QVERIFY(QFile::remove(besideExe) && QFile::remove(users));
        QString notice;
        answerNextBox([&](QMessageBox *box) { notice = box->text(); });
        w.findChild<QLineEdit *>("keywordEdit")->setText("x");
        w.onQuery();
        QTRY_VERIFY_WITH_TIMEOUT(!notice.isEmpty(), 10000);
        QVERIFY2(notice.contains(besideExe) && notice.contains(users), qPrintable(notice));
    }

    // Notices at start-up wait for the window to be on screen, then come one at a time on top of
    // it, each holding the keyboard, even after the window itself was activated: the wrong setting
    // first, then the missing catalogue.
    void startupNoticesOneAtATimeOnTop() {
        const OwnSettings conf("[download]\nretries=many\nproxy=ftp://alice:S3cretPW@proxy.lan:3128\n");
        QTemporaryDir dir;
        WindowOn on(dir.filePath("data.mdb"));
        MainWindow &w = on.w;
        QTRY_COMPARE(Dialogs::of(&w).waiting(), 2); // the catalogue's absence is known
        QVERIFY(visibleBoxes().isEmpty());
        w.show();
        const QStringList expected{QStringLiteral("retries=many"), dir.filePath("data.mdb")};
        for (const QString &text : expected) {
            QPointer<QMessageBox> box;
            QTRY_VERIFY((box = Dialogs::of(&w).shown()) && box->isVisible());
            QVERIFY2(box->text().contains(text), qPrintable(box->text()));
            QTRY_VERIFY(isOnTopWithKeyboard(box, &w));
            if (text == expected.first()) {
                // A click on the window the box blocks activates that window; the box takes the
                // keyboard back.
                QApplication::setActiveWindow(&w);
                QCOMPARE(QApplication::activeWindow(), &w);
                QTRY_VERIFY(isOnTopWithKeyboard(box, &w));
            }
            QTest::keyClick(QApplication::focusWidget(),
                            text == expected.first() ? Qt::Key_Return : Qt::Key_Escape);
            QTRY_VERIFY(!box);
        }
        handleQueuedEvents();
        QVERIFY(visibleBoxes().isEmpty());
        QCOMPARE(Dialogs::of(&w).waiting(), 0);
    }

    // A download that ends while "正在下载，确定要退出吗？" is open takes the question away; the
    // download's own notice comes in its place, on top and with the keyboard, and nothing stale
    // comes back after it. The window stays.
    void questionGoesWhenItsDownloadEnds() {
        auto demo = listedDemoWindow(200); // a run of a second or two: time to ask
        QVERIFY(demo);
        MainWindow &w = demo->w;
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        w.findChild<QPushButton *>("downloadButton")->click();
        w.close();
        QPointer<QMessageBox> question = w.findChild<QMessageBox *>("confirmClose");
        QVERIFY(question);
        QTRY_VERIFY(isOnTopWithKeyboard(question, &w));
        QVERIFY(ended.wait(30000));
        QTRY_VERIFY(!question);
        QPointer<QMessageBox> notice;
        QTRY_VERIFY((notice = Dialogs::of(&w).shown()));
        QCOMPARE(notice->text().section('\n', 0, 0), QStringLiteral("下载完毕！"));
        QTRY_VERIFY(isOnTopWithKeyboard(notice, &w));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!notice);
        handleQueuedEvents();
        QVERIFY(visibleBoxes().isEmpty());
        QVERIFY(w.isVisible());
        QCOMPARE(m_opened.size(), 1); // the notice, dismissed, opened the run's folder
    }

    // The window's frame offers the system menu, minimise and close, and nothing that would resize
    // the window: neither in its flags nor in the hints an X11 window manager reads.
    void frameOffersMinimiseAndCloseOnly() {
        ShownWindow shown(fixture("catalogue-edge.mdb"));
        QVERIFY(shown.active);
        MainWindow &w = shown.w;
        const Qt::WindowFlags flags = w.windowFlags();
        for (Qt::WindowType wanted :
             {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint,
              Qt::WindowCloseButtonHint, Qt::CustomizeWindowHint})
            QVERIFY2(flags & wanted, qPrintable(QString::number(wanted, 16)));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QCOMPARE(w.minimumSize(), w.maximumSize());

        using Hints = WindowFrame::MotifHints;
        const Hints fixed = WindowFrame::motifHints(flags, false);
        QCOMPARE(fixed.flags, quint32(Hints::Functions | Hints::Decorations));
        QCOMPARE(fixed.functions, quint32(Hints::Move | Hints::Minimize | Hints::Close));
        QCOMPARE(fixed.decorations,
                 quint32(Hints::Border | Hints::Title | Hints::Menu | Hints::MinimizeButton));
        // A window that may be resized keeps its handles and, when it asks, its maximise button.
        const Hints free =
            WindowFrame::motifHints(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                        Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint,
                                    true);
        QCOMPARE(free.functions,
                 quint32(Hints::Move | Hints::Resize | Hints::Minimize | Hints::Maximize | Hints::Close));
        QCOMPARE(free.decorations, quint32(Hints::Border | Hints::ResizeHandle | Hints::Title | Hints::Menu |
                                           Hints::MinimizeButton | Hints::MaximizeButton));
    }

    // A notice is wide enough for the window manager to write its caption out, beside the frame's
    // icon and buttons.
    void noticeWideEnoughForItsCaption() {
        ShownWindow shown(fixture("catalogue-edge.mdb"));
        QVERIFY(shown.active);
        MainWindow &w = shown.w;
        for (const QString &caption : {QStringLiteral("提示信息"), QStringLiteral("警告"),
                                       QStringLiteral("一个相当长的标题，比文字还长")}) {
            QPointer<QMessageBox> box = Dialogs::of(&w).notice(caption, QStringLiteral("好"));
            QTRY_VERIFY(box->isVisible());
            QFont bold = box->font();
            bold.setBold(true);
            const QFontMetrics metrics(bold);
            QVERIFY2(box->width() >= metrics.horizontalAdvance(caption) + 4 * metrics.height(),
                     qPrintable(QStringLiteral("%1: %2").arg(caption, QString::number(box->width()))));
            box->button(QMessageBox::Ok)->click();
            QTRY_VERIFY(!box);
        }
    }

    // The list shows where the keyboard is: a frame around the current row while it has the focus,
    // none without; its header runs across the whole width, past the last column.
    void listShowsFocusAndHeaderSpansTheWidth() {
        ShownWindow shown(fixture("catalogue-edge.mdb"));
        QVERIFY(shown.active);
        MainWindow &w = shown.w;
        search(w, "a");
        auto *view = w.findChild<QTableView *>("galleryView");
        QVERIFY(w.galleryList().rowCount() > 3);
        const QColor focusColour = view->palette().color(QPalette::Highlight);
        auto framePixels = [&](int row) {
            const QImage image = view->viewport()->grab().toImage();
            const QRect first = view->visualRect(w.galleryList().index(row, 0));
            const QRect last =
                view->visualRect(w.galleryList().index(row, GalleryListModel::ColumnCount - 1));
            int count = 0;
            for (int x = first.left(); x <= last.right(); ++x)
                count += image.pixelColor(x, first.top()) == focusColour;
            for (int y = first.top(); y <= first.bottom(); ++y)
                count += image.pixelColor(first.left(), y) == focusColour;
            return count;
        };
        view->setFocus();
        view->setCurrentIndex(w.galleryList().index(2, 1));
        view->clearSelection();
        QTRY_VERIFY2(framePixels(2) > view->viewport()->width() / 4,
                     qPrintable(QString::number(framePixels(2))));
        QCOMPARE(framePixels(1), 0);
        view->setCurrentIndex(w.galleryList().index(1, 3));
        view->clearSelection();
        QTRY_VERIFY(framePixels(1) > view->viewport()->width() / 4);
        QCOMPARE(framePixels(2), 0);
        w.findChild<QLineEdit *>("keywordEdit")->setFocus();
        QTRY_COMPARE(framePixels(1), 0);

        // Past 状态 the header goes on as it is inside 状态, where no text is.
        QHeaderView *header = view->horizontalHeader();
        const int statusEnd = header->sectionViewportPosition(GalleryListModel::Status) +
                              header->sectionSize(GalleryListModel::Status);
        QVERIFY(statusEnd < header->width() - 20);
        const QImage image = header->viewport()->grab().toImage();
        const int inside = statusEnd - 6, beyond = (statusEnd + header->width()) / 2;
        for (int y = 1; y < image.height() - 1; ++y)
            QVERIFY2(image.pixelColor(beyond, y) == image.pixelColor(inside, y),
                     qPrintable(QStringLiteral("row %1: %2 against %3")
                                    .arg(QString::number(y), image.pixelColor(beyond, y).name(),
                                         image.pixelColor(inside, y).name())));
        QCOMPARE(view->columnWidth(GalleryListModel::Status),
                 qRound(70 * w.logicalDpiY() / MainWindow::designDpi));
    }

    // F10 takes the keyboard to the menu bar: ← and → move, Enter chooses and hands the keyboard
    // back; Esc leaves without choosing.
    // On the dark header, the keyword field and the buttons show the keyboard's place with a clear
    // frame that follows it.
    void headerFocusIsPlainToSee() {
        ShownWindow shown(fixture("catalogue-edge.mdb"));
        MainWindow &w = shown.w;
        QVERIFY(shown.active);
        auto *panel = w.findChild<QWidget *>("topPanel");
        auto *frame = w.findChild<QWidget *>("focusFrame");
        QVERIFY(frame);
        const QColor header = panel->palette().color(QPalette::Window);
        for (const char *name : {"keywordEdit", "queryButton", "downloadButton"}) {
            auto *control = w.findChild<QWidget *>(name);
            control->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(frame->isVisible() && frame->geometry().contains(control->geometry()));
            // Just outside the control, all around it, the panel shows a colour far from its own.
            const QImage image = panel->grab().toImage();
            const QRect ring = control->geometry().adjusted(-2, -2, 2, 2);
            int bright = 0, total = 0;
            for (int x = ring.left() + 6; x < ring.right() - 6; ++x)
                for (int y : {ring.top(), ring.bottom()}) {
                    ++total;
                    const QColor c = image.pixelColor(x * image.width() / panel->width(),
                                                      y * image.height() / panel->height());
                    bright += qGray(c.rgb()) - qGray(header.rgb()) > 100;
                }
            QVERIFY2(bright > total * 3 / 4,
                     qPrintable(QStringLiteral("%1: %2 of %3")
                                    .arg(name, QString::number(bright), QString::number(total))));
        }
        w.findChild<QTableView *>("galleryView")->setFocus();
        QTRY_VERIFY(!frame->isVisible());
    }

    void f10ReachesTheMenuBar() {
        ShownWindow shown(fixture("catalogue-edge.mdb"));
        QVERIFY(shown.active);
        MainWindow &w = shown.w;
        auto *keyword = w.findChild<QLineEdit *>("keywordEdit");
        keyword->setFocus();
        QMenuBar *bar = w.menuBar();
        QTest::keyClick(keyword, Qt::Key_F10);
        QCOMPARE(QApplication::focusWidget(), bar);
        QCOMPARE(bar->activeAction(), w.findChild<QAction *>("homePageAction"));
        QTest::keyClick(bar, Qt::Key_Escape);
        QCOMPARE(QApplication::focusWidget(), keyword);
        QVERIFY(!bar->activeAction());
        QVERIFY(m_opened.isEmpty());

        QTest::keyClick(keyword, Qt::Key_F10);
        QTest::keyClick(bar, Qt::Key_Right);
        QCOMPARE(bar->activeAction(), w.findChild<QAction *>("clearCacheAction"));
        QTest::keyClick(bar, Qt::Key_Right);
        QCOMPARE(bar->activeAction(), w.findChild<QAction *>("openCacheAction"));
        QTest::keyClick(bar, Qt::Key_Return);
        QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(cache())});
        QCOMPARE(QApplication::focusWidget(), keyword);
        QVERIFY(!bar->activeAction());
    }

    // A screen reader can name every control and say what it does: the keyword field by its
    // label, the buttons, the list and its columns, the progress bar with its value.
    void controlsNamedForScreenReaders() {
        ShownWindow shown(fixture("catalogue-edge.mdb"));
        QVERIFY(shown.active);
        MainWindow &w = shown.w;
        auto said = [](QWidget *widget, QAccessible::Text what) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(widget);
            return a ? a->text(what) : QStringLiteral("(none)");
        };
        auto *keyword = w.findChild<QLineEdit *>("keywordEdit");
        QCOMPARE(said(keyword, QAccessible::Name), QStringLiteral("关键词："));
        QCOMPARE(said(keyword, QAccessible::Description),
                 QStringLiteral("备注：留空查询为全部，输入关键词敲回车可搜索"));
        QCOMPARE(said(w.findChild<QPushButton *>("queryButton"), QAccessible::Name), QStringLiteral("查询"));
        QCOMPARE(said(w.findChild<QPushButton *>("downloadButton"), QAccessible::Name),
                 QStringLiteral("下载"));
        auto *view = w.findChild<QTableView *>("galleryView");
        QCOMPARE(said(view, QAccessible::Name), QStringLiteral("组图列表"));
        QAccessibleTableInterface *table = QAccessible::queryAccessibleInterface(view)->tableInterface();
        QVERIFY(table);
        QStringList columns;
        for (int c = 0; c < table->columnCount(); ++c)
            columns << table->columnDescription(c);
        QCOMPARE(columns, (QStringList{"序号", "组图名称", "数量", "状态"}));
        auto *progress = w.findChild<QProgressBar *>("progressBar");
        QCOMPARE(said(progress, QAccessible::Name), QStringLiteral("下载进度"));
        w.galleryList().resetProgress(8);
        w.galleryList().stepProgress();
        w.galleryList().stepProgress();
        QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(progress);
        // The bar takes the list's progress at its next frame.
        QTRY_COMPARE(bar->valueInterface()->currentValue().toInt(), 2);
        QCOMPARE(bar->valueInterface()->maximumValue().toInt(), 8);
        QCOMPARE(said(progress, QAccessible::Description), QStringLiteral("已完成 2 / 8"));
        // Every control the keyboard reaches has a name and says what it is for.
        const QList<QWidget *> widgets = w.findChildren<QWidget *>();
        for (QWidget *widget : widgets) {
            if (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisible() ||
                !QAccessible::queryAccessibleInterface(widget))
                continue;
            QVERIFY2(!said(widget, QAccessible::Name).isEmpty(), widget->metaObject()->className());
            QVERIFY2(!said(widget, QAccessible::Description).isEmpty(),
                     qPrintable(said(widget, QAccessible::Name)));
        }
    }

    // A run steps the bar for every picture, thousands of times a second: the bar paints the
    // latest step once a frame, never once per step, and ends showing the last one.
    void progressBarPaintsABurstOfStepsOnce() {
        ShownWindow on(fixture("catalogue-edge.mdb"));
        QVERIFY(on.active);
        MainWindow &w = on.w;
        auto *bar = w.findChild<QProgressBar *>("progressBar");
        GalleryListModel &list = w.galleryList();
        list.resetProgress(100);
        QTRY_COMPARE(bar->maximum(), 100);
        handleQueuedEvents();
        struct PaintCounter : QObject {
            int paints = 0;
            bool eventFilter(QObject *, QEvent *event) override {
                paints += event->type() == QEvent::Paint;
                return false;
            }
        } counter;
        bar->installEventFilter(&counter);
        // Each step moves the bar by a hundredth of its width, which would repaint it at once.
        for (int step = 0; step < 100; ++step)
            list.stepProgress();
        QCOMPARE(counter.paints, 0);
        QTRY_COMPARE(bar->value(), 100);
        handleQueuedEvents();
        QVERIFY2(counter.paints >= 1 && counter.paints <= 3, qPrintable(QString::number(counter.paints)));
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->accessibleDescription(), QStringLiteral("已完成 100 / 100"));
    }

    void catalogueBesideExecutableSavePathFromWorkingDirectory() {
        const QString besideExe = Catalogue::defaultFilePath();
        QVERIFY(besideExe.startsWith(QCoreApplication::applicationDirPath()));
        QFile::remove(besideExe);
        QVERIFY(QFile::copy(fixture("catalogue-upper.mdb"), besideExe));
        QTemporaryDir elsewhere;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        {
            WindowOn on(Catalogue::defaultFilePath());
            MainWindow &w = on.w;
            w.show();
            QCOMPARE(w.findChild<QLabel *>("savePath")->text(), QDir::currentPath());
            QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
            auto *edtci = w.findChild<QLineEdit *>("keywordEdit");
            QTest::keyClicks(edtci, "upper");
            QTest::keyClick(edtci, Qt::Key_Return);
            QVERIFY(done.wait(10000));
            QCOMPARE(w.galleryList().rowCount(), 1);
        }
        QDir::setCurrent(before);
        QFile::remove(besideExe);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
