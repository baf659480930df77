// 下载记录: every recorded run listed newest first with how it ended, and what can be done with
// the runs selected — retry and repair through the main window's one download, verify, look at a
// run's galleries as that run left them, forget runs with or without their files (links removed,
// never followed) — plus where suspected stand-in pictures show. The offscreen platform; the
// picture server on 127.0.0.1.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "app/historywindow.h"
#include "app/mainwindow.h"
#include "app/previewwindow.h"
#include "app/previewwindows.h"
#include "app/rungallerieswindow.h"
#include "app/runlistmodel.h"
#include "app/thumbnailmodel.h"
#include "catalogue/catalogue.h"
#include "platform/processidentity.h"
#include "platform/workerpool.h"
#include "record/runhistory.h"
#include "tests/support/downloadstory.h"
#include "tests/support/recordedgallery.h"
#include "tests/support/testfiles.h"
#include "tests/support/testhome.h"
#include "tests/support/testpictures.h"
#include "tests/support/windowplacement.h"
#include "tools/pictureserver.h"

using State = RunRecord::RunState;

// The message box of this name once it shows.
static QMessageBox *boxNamed(const QString &name) {
    QMessageBox *found = nullptr;
    [[maybe_unused]] const bool shown = QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w);
                    box && box->isVisible() && box->objectName() == name)
                    found = box;
            return found != nullptr;
        },
        10000);
    return found;
}

static QString cell(const HistoryWindow &history, int row, int column) {
    return history.runs().index(row, column).data().toString();
}

static void selectRow(HistoryWindow &history, int row) {
    history.view()->selectionModel()->clearSelection();
    history.view()->selectionModel()->select(history.runs().index(row, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Not through the view, which would read the keyboard's modifiers as a click does.
    history.view()->selectionModel()->setCurrentIndex(history.runs().index(row, 0),
                                                      QItemSelectionModel::NoUpdate);
}

static QAction *action(const HistoryWindow &history, const char *name) {
    return history.findChild<QAction *>(name);
}

static bool executeOn(const QString &file, const QStringList &statements) {
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "edit");
        db.setDatabaseName(file);
        ok = db.open();
        QSqlQuery q(db);
        for (const QString &statement : statements)
            if (ok && !q.exec(statement)) {
                qWarning("%s: %s", qPrintable(statement), qPrintable(q.lastError().text()));
                ok = false;
            }
    }
    QSqlDatabase::removeDatabase("edit");
    return ok;
}

class TestHistory : public QObject {
    Q_OBJECT

    TestHome m_home; // the record, the settings and the working folder, for these tests alone
    WorkerPool m_pool;
    PictureServer m_server;
    UniquePictures picture{m_server, "h"};

    QString recordFile() const { return RunRecord::defaultFile(); }

    // A run of `galleries` fetched for real from the test server into the working folder.
    DownloadSummary download(const QHash<QString, Urls> &galleries, const std::vector<DownloadRow> &rows) {
        DownloadSettings s = quickSettings();
        s.retries = 0;
        DownloadRun run(m_pool, lookupOf(galleries), m_home.work(), rows, s);
        return runToEnd(run).summary;
    }

    std::unique_ptr<HistoryWindow> openHistory(PreviewWindows &previews) {
        auto history = std::make_unique<HistoryWindow>(m_pool, previews, recordFile());
        QSignalSpy loaded(history.get(), &HistoryWindow::loaded);
        history->show();
        if (!QTest::qWaitForWindowActive(history.get()) || !(loaded.count() || loaded.wait(10000)))
            return nullptr;
        return history;
    }

    // The main window's history, opened by its menu, once it has read the record.
    HistoryWindow *openHistory(MainWindow &w) {
        w.findChild<QAction *>("historyAction")->trigger();
        HistoryWindow *history = w.history();
        if (!history || !QTest::qWaitForWindowActive(history))
            return nullptr;
        if (history->isBusy())
            QSignalSpy(history, &HistoryWindow::loaded).wait(10000);
        return history->isBusy() ? nullptr : history;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_home.enter());
        qRegisterMetaType<DownloadSummary>();
        QVERIFY(m_server.start());
    }
    void cleanupTestCase() {
        // A picture the last case's preview was decoding finishes in the pool, and may log what
        // the decoder says of it: not once the test's logger is gone.
        QTRY_COMPARE_WITH_TIMEOUT(m_pool.running(), size_t(0), 30000);
        m_home.leave();
    }
    void init() {
        // A job the previous case left behind (the history reading the record again as the case
        // ended) may still hold the record open; removed under it, its last close would delete
        // this case's write-ahead log by name, and with it the runs this case records.
        QTRY_COMPARE_WITH_TIMEOUT(m_pool.running(), size_t(0), 30000);
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(recordFile() + QLatin1String(suffix));
        QDir(m_home.work("CaChe")).removeRecursively();
        m_home.opened.clear();
    }
    void cleanup() {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox *>(w))
                delete w;
    }

    // One row per run, newest first: its local start time, folder, counts and how it ended —
    // a run whose program is still at it apart from one whose program died. A run going on is
    // there to look at, not to retry, verify or delete.
    void rowsNewestFirstWithHowEachEnded() {
        using Picture = RecordedPicture;
        const Picture saved, failed{RunRecord::PictureState::Failed, "HTTP 404"},
            pending{RunRecord::PictureState::Pending, {}};
        const QList<std::pair<QString, std::vector<Picture>>> runs{
            {"done", {saved, saved}},      {"incomplete", {saved, failed}}, {"stopped", {saved, pending}},
            {"failed", {failed, pending}}, {"running", {saved, pending}},   {"died", {pending, pending}}};
        QStringList statements;
        for (int i = 0; i < runs.size(); ++i) {
            const QString folder = m_home.work(QStringLiteral("CaChe/2025010%1").arg(i + 1) + "120000");
            recordGallery(recordFile(), folder, runs[i].first, runs[i].second);
            const QString state = runs[i].first == u"died" ? "running" : runs[i].first;
            const QString owner =
                runs[i].first == u"running" ? "'" + ProcessIdentity::current() + "'" : "NULL";
            statements << QStringLiteral(
                              "UPDATE runs SET started = '2025-01-0%1T04:05:06.000Z', state = '%2', "
                              "owner = %3 WHERE folder = '%4'")
                              .arg(QString::number(i + 1), state, owner, folder);
        }
        QVERIFY(executeOn(recordFile(), statements));
        PreviewWindows previews(m_pool, recordFile());
        const auto history = openHistory(previews);
        QVERIFY(history);
        QCOMPARE(history->runs().rowCount(), 6);
        QStringList states, folders, counts;
        for (int row = 0; row < 6; ++row) {
            states << cell(*history, row, RunListModel::State);
            folders << QFileInfo(cell(*history, row, RunListModel::Folder)).fileName();
            counts << QStringList{cell(*history, row, RunListModel::Galleries),
                                  cell(*history, row, RunListModel::Saved),
                                  cell(*history, row, RunListModel::Failed),
                                  cell(*history, row, RunListModel::Reused)}
                          .join(' ');
        }
        QCOMPARE(states, (QStringList{"中断", "进行中", "出错", "已停止", "完成（有失败）", "完成"}));
        QCOMPARE(folders.first(), QStringLiteral("20250106120000"));
        QCOMPARE(folders.last(), QStringLiteral("20250101120000"));
        QCOMPARE(counts, (QStringList{"1 0 0 0", "1 1 0 0", "1 0 1 0", "1 1 0 0", "1 1 1 0", "1 2 0 0"}));
        QCOMPARE(cell(*history, 5, RunListModel::Started),
                 QDateTime(QDate(2025, 1, 1), QTime(4, 5, 6), Qt::UTC)
                     .toLocalTime()
                     .toString("yyyy-MM-dd HH:mm:ss"));
        QCOMPARE(history->findChild<QLabel *>("historyStatus")->text(), QStringLiteral("共 6 次下载"));

        selectRow(*history, 1); // 进行中
        for (const char *name : {"retryAction", "verifyAction", "forgetAction", "forgetFilesAction"})
            QVERIFY2(!action(*history, name)->isEnabled(), name);
        QVERIFY(action(*history, "galleriesAction")->isEnabled());
        QVERIFY(action(*history, "openFolderAction")->isEnabled());
        selectRow(*history, 4); // 完成（有失败）
        for (const char *name :
             {"retryAction", "verifyAction", "forgetAction", "forgetFilesAction", "galleriesAction"})
            QVERIFY2(action(*history, name)->isEnabled(), name);
        selectRow(*history, 5); // 完成: nothing to retry
        QVERIFY(!action(*history, "retryAction")->isEnabled());
        // Several runs: what works on several.
        history->view()->selectAll();
        QVERIFY(!action(*history, "galleriesAction")->isEnabled());
        QVERIFY(!action(*history, "forgetAction")->isEnabled()); // one of them is going on

        // The list's menu, from the keyboard, holds the same actions.
        selectRow(*history, 4);
        QStringList shown;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *menu = qobject_cast<QMenu *>(w); menu && menu->isVisible()) {
                    for (QAction *a : menu->actions())
                        if (!a->isSeparator())
                            shown << a->text();
                    menu->close();
                    closer.stop();
                }
        });
        closer.start(20);
        QTest::keyClick(history->view(), Qt::Key_Menu);
        QCOMPARE(shown, (QStringList{"查看组图", "打开目录", "重试失败的图片", "校验", "删除记录",
                                     "删除记录和图片"}));
    }

    // 重试失败的图片 and the repair after 校验 run as the main window's one download, into the
    // run's own files; the history then shows how the run stands.
    void retryAndRepairThroughTheMainWindow() {
        QByteArray n1, n2, n3;
        const Urls urls{picture("size=1100", &n1), picture("size=1200&status=404&fail-first=1", &n2),
                        picture("size=1300", &n3)};
        const DownloadSummary first = download({{"g", urls}}, {{0, "g"}});
        QCOMPARE(first.picturesFailed, 1);
        const QString folder = first.runFolder;

        MainWindow w(m_pool, std::make_shared<const Catalogue>(fixture("catalogue-edge.mdb")));
        w.show();
        // Rows listed in the main window, which a retry from the history must leave as they are.
        QSignalSpy searched(&w.gallerySearch(), &GallerySearch::finished);
        w.gallerySearch().query("abc");
        QVERIFY(searched.wait(10000));
        QCOMPARE(w.galleryList().rowCount(), 2);
        HistoryWindow *history = openHistory(w);
        QVERIFY(history);
        QCOMPARE(cell(*history, 0, RunListModel::State), QStringLiteral("完成（有失败）"));
        selectRow(*history, 0);
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        QSignalSpy reloaded(history, &HistoryWindow::loaded);
        QTest::keyClick(history->view(), Qt::Key_R, Qt::ControlModifier);
        QVERIFY(w.isDownloading());
        // One download at a time: a second one is told why not.
        QVERIFY(!w.retryRunFolder(folder));
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.first().first().value<DownloadSummary>().picturesSaved, 1);
        QVERIFY(readFile(folder + "/g/2.jpg") == testPictureBytes(1200, n2));
        QTRY_VERIFY_WITH_TIMEOUT(reloaded.count() > 0 && !history->isBusy(), 10000);
        QCOMPARE(cell(*history, 0, RunListModel::State), QStringLiteral("完成"));
        QCOMPARE(cell(*history, 0, RunListModel::Saved), QStringLiteral("3"));
        for (int row = 0; row < 2; ++row)
            QCOMPARE(w.galleryList().index(row, GalleryListModel::Status).data().toString(),
                     QStringLiteral(" - "));

        // 打开目录 opens the run's folder.
        selectRow(*history, 0);
        action(*history, "openFolderAction")->trigger();
        QCOMPARE(m_home.opened, QList<QUrl>{QUrl::fromLocalFile(folder)});

        // One picture gone, one file that is not the run's: 校验 says so, and the repair fetches the
        // picture again byte for byte and leaves the other file alone.
        QVERIFY(QFile::remove(folder + "/g/1.jpg"));
        QVERIFY(writeFile(folder + "/g/notes.txt", "mine"));
        selectRow(*history, 0);
        QSignalSpy verified(history, &HistoryWindow::verified);
        action(*history, "verifyAction")->trigger();
        QVERIFY(verified.wait(10000));
        QMessageBox *box = boxNamed("verification");
        QVERIFY(box);
        QVERIFY2(box->text().contains(QStringLiteral("一致 2 张，缺失 1 张，已改动 0 张，多余的文件 1 个")),
                 qPrintable(box->text()));
        QCOMPARE(box->detailedText(),
                 QStringLiteral("缺失　g/1.jpg　文件不存在\n多余　g/notes.txt　不是这次下载保存的"));
        ended.clear();
        box->findChild<QPushButton *>("repairButton")->click();
        QVERIFY(ended.wait(20000));
        QVERIFY(readFile(folder + "/g/1.jpg") == testPictureBytes(1100, n1));
        QVERIFY(readFile(folder + "/g/notes.txt") == "mine");
        QCOMPARE(m_server.requestsFor("/pic/" + n3), 1);
    }

    // 删除记录 forgets runs and leaves their files; 删除记录和图片 first says how many files and
    // bytes it will delete, deletes nothing when told no, and otherwise deletes the run's folder —
    // links in it as links, never what they point to — and forgets the run.
    void forgetRunsWithAndWithoutFiles() {
        const QString kept = m_home.work("CaChe/20250201120000"), gone = m_home.work("CaChe/20250202120000");
        for (const QString &folder : {kept, gone}) {
            const QString gallery =
                recordGallery(recordFile(), folder, "g", {RecordedPicture{}, RecordedPicture{}});
            QVERIFY(QDir().mkpath(gallery));
            QVERIFY(writeFile(gallery + "/1.jpg", QByteArray(1000, 'a')));
            QVERIFY(writeFile(gallery + "/2.jpg", QByteArray(2345, 'b')));
        }
        QVERIFY(
            executeOn(recordFile(), {QStringLiteral("UPDATE runs SET started = '2025-02-01T00:00:00.000Z' "
                                                    "WHERE folder = '%1'")
                                         .arg(kept)}));
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.filePath("precious.jpg"), QByteArray(777, 'p')));
        QVERIFY(QDir().mkpath(outside.filePath("album")));
        QVERIFY(writeFile(outside.filePath("album/1.jpg"), "keep me"));
        QVERIFY(QFile::link(outside.filePath("precious.jpg"), gone + "/g/link.jpg"));
        QVERIFY(QFile::link(outside.filePath("album"), gone + "/album"));

        PreviewWindows previews(m_pool, recordFile());
        const auto history = openHistory(previews);
        QVERIFY(history);
        QCOMPARE(history->runs().rowCount(), 2);
        QCOMPARE(history->runs().run(1).folder, kept);
        QSignalSpy forgotten(history.get(), &HistoryWindow::forgotten);

        // The record only, by the Delete key.
        selectRow(*history, 1);
        QTest::keyClick(history->view(), Qt::Key_Delete);
        QMessageBox *ask = boxNamed("confirmForget");
        QVERIFY(ask);
        QVERIFY(ask->text().contains(QStringLiteral("删除 1 次下载的记录")));
        // The button that deletes says so; Enter alone does not press it.
        QCOMPARE(ask->button(QMessageBox::Ok)->text(), QStringLiteral("删除"));
        QCOMPARE(ask->defaultButton(), ask->button(QMessageBox::Cancel));
        ask->button(QMessageBox::Ok)->click();
        QVERIFY(forgotten.wait(10000));
        QCOMPARE(forgotten.first().first().toStringList(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(history->runs().rowCount(), 1, 10000);
        // The run after the one forgotten is selected, its actions at hand.
        QTRY_VERIFY_WITH_TIMEOUT(!history->isBusy(), 10000);
        QCOMPARE(history->view()->selectionModel()->selectedRows(),
                 QModelIndexList{history->runs().index(0, 0)});
        QCOMPARE(history->view()->currentIndex().row(), 0);
        QVERIFY(action(*history, "forgetAction")->isEnabled());
        QVERIFY(!RunRecord(recordFile()).runInFolder(kept));
        QCOMPARE(filesBelow(kept), (QStringList{"g/1.jpg", "g/2.jpg"}));

        // Record and files: two pictures and two links, the pictures' bytes.
        QTRY_VERIFY_WITH_TIMEOUT(!history->isBusy(), 10000);
        selectRow(*history, 0);
        action(*history, "forgetFilesAction")->trigger();
        ask = boxNamed("confirmDeleteFiles");
        QVERIFY(ask);
        QVERIFY2(ask->text().contains(QStringLiteral("删除 1 次下载的记录和图片：4 个文件，共 3.27 KiB。")),
                 qPrintable(ask->text()));
        QCOMPARE(ask->button(QMessageBox::Ok)->text(), QStringLiteral("删除"));
        QCOMPARE(ask->defaultButton(), ask->button(QMessageBox::Cancel));
        ask->button(QMessageBox::Cancel)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!history->isBusy(), 10000);
        QVERIFY(QFileInfo::exists(gone + "/g/1.jpg"));
        QVERIFY(RunRecord(recordFile()).runInFolder(gone));

        forgotten.clear();
        history->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(history.get()));
        QTest::keyClick(history->view(), Qt::Key_Delete, Qt::ShiftModifier);
        ask = boxNamed("confirmDeleteFiles");
        QVERIFY(ask);
        ask->button(QMessageBox::Ok)->click();
        QVERIFY(forgotten.wait(10000));
        QCOMPARE(forgotten.first().first().toStringList(), QStringList());
        QVERIFY(!QFileInfo::exists(gone));
        QVERIFY(!RunRecord(recordFile()).runInFolder(gone));
        QTRY_COMPARE_WITH_TIMEOUT(history->runs().rowCount(), 0, 10000);
        QVERIFY(readFile(outside.filePath("precious.jpg")) == QByteArray(777, 'p'));
        QVERIFY(readFile(outside.filePath("album/1.jpg")) == "keep me");
        QVERIFY(QFileInfo::exists(kept + "/g/1.jpg"));
    }

    // A record naming a folder that cannot be a run's is not trusted with deleting it.
    void deletesOnlyRunFolders() {
        QTemporaryDir elsewhere;
        QVERIFY(writeFile(elsewhere.filePath("mine.txt"), "mine"));
        recordGallery(recordFile(), elsewhere.path(), "g", {RecordedPicture{}});
        RunRecord record(recordFile());
        const RunFiles files = filesOfRuns({elsewhere.path()});
        QCOMPARE(files.refused, QStringList{elsewhere.path()});
        QCOMPARE(files.files, 0);
        const QStringList failures = deleteRuns(record, {*record.runInFolder(elsewhere.path())}, true);
        QCOMPARE(failures.size(), 1);
        QVERIFY(failures.first().contains(elsewhere.path()));
        QVERIFY(readFile(elsewhere.filePath("mine.txt")) == "mine");
        QVERIFY(record.runInFolder(elsewhere.path()));
    }

    // 查看组图 lists the run's galleries; each opens its preview as that run left it, beside the
    // preview of the gallery's newest run.
    void galleriesOpenTheirRunsPreview() {
        QByteArray name;
        const DownloadSummary older = download(
            {{"g", {picture("size=1400", &name)}}, {"h", {picture("size=10")}}}, {{0, "g", 3}, {1, "h", 4}});
        QCOMPARE(older.picturesSaved, 2);
        const DownloadSummary newer = download({{"g", {picture("status=404")}}}, {{0, "g"}});
        QCOMPARE(newer.picturesFailed, 1);

        PreviewWindows previews(m_pool, recordFile());
        const auto history = openHistory(previews);
        QVERIFY(history);
        QCOMPARE(history->runs().run(1).folder, older.runFolder);
        selectRow(*history, 1);
        QVERIFY(QTest::qWaitForWindowActive(history.get()));
        QTest::keyClick(history->view(), Qt::Key_Return);
        RunGalleriesWindow *galleries = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *g = qobject_cast<RunGalleriesWindow *>(w); g && g->isVisible())
                galleries = g;
        QVERIFY(galleries);
        QTRY_COMPARE_WITH_TIMEOUT(galleries->list()->topLevelItemCount(), 2, 10000);
        const QTreeWidgetItem *g = galleries->list()->topLevelItem(0);
        QCOMPARE((QStringList{g->text(0), g->text(1), g->text(2), g->text(3), g->text(4)}),
                 (QStringList{"3", "g", "1", "1", "0"}));
        galleries->list()->setCurrentItem(galleries->list()->topLevelItem(0));
        galleries->openPreview();
        PreviewWindow *pinned = previews.find("g", older.runFolder);
        QVERIFY(pinned);
        QSignalSpy pinnedLoaded(pinned, &PreviewWindow::loaded);
        QVERIFY(pinnedLoaded.count() || pinnedLoaded.wait(10000) || !pinned->isLoading());
        QTRY_COMPARE_WITH_TIMEOUT(pinned->thumbnails().rowCount(), 1, 10000);
        QCOMPARE(pinned->thumbnails().picture(0).state, RunRecord::PictureState::Saved);
        QCOMPARE(pinned->thumbnails().picture(0).file, older.runFolder + "/g/1.jpg");

        PreviewWindow *newest = previews.open("g");
        QVERIFY(newest != pinned);
        QTRY_COMPARE_WITH_TIMEOUT(newest->thumbnails().rowCount(), 1, 10000);
        QCOMPARE(newest->thumbnails().picture(0).state, RunRecord::PictureState::Failed);
    }

    // 下载记录 and a run's galleries open centred over the window that opened them, and close with
    // Esc and with Ctrl+W.
    void windowsOpenOverTheirOpenerAndCloseByKeys_data() {
        QTest::addColumn<QKeySequence>("keys");
        QTest::newRow("Esc") << QKeySequence(Qt::Key_Escape);
        QTest::newRow("Ctrl+W") << QKeySequence(Qt::CTRL | Qt::Key_W);
    }
    void windowsOpenOverTheirOpenerAndCloseByKeys() {
        QFETCH(QKeySequence, keys);
        QVERIFY(download({{"g", {picture("size=10")}}}, {{0, "g"}}).picturesSaved == 1);
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(fixture("catalogue-edge.mdb"));
        MainWindow w(pool, db);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        HistoryWindow *history = openHistory(w);
        QVERIFY(history);
        QVERIFY(centredOver(history, &w));
        // Smaller than the screen and away from its edges, so centring is not cut short by them.
        history->setGeometry(150, 120, 500, 360);
        QVERIFY(QTest::qWaitForWindowActive(history));
        QTest::keyClick(history->view(), Qt::Key_Return);
        RunGalleriesWindow *galleries = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *g = qobject_cast<RunGalleriesWindow *>(top); g && g->isVisible())
                galleries = g;
        QVERIFY(galleries);
        QVERIFY(QTest::qWaitForWindowActive(galleries));
        QVERIFY(centredOver(galleries, history));
        QTRY_COMPARE_WITH_TIMEOUT(galleries->list()->topLevelItemCount(), 1, 10000);
        galleries->openPreview();
        PreviewWindow *preview = w.previews().find("g", history->runs().run(0).folder);
        QVERIFY(preview);
        QVERIFY(centredOver(preview, galleries));
        preview->close();

        // Closed, the galleries' window goes; the history is kept for the next time, hidden.
        QPointer<RunGalleriesWindow> closing = galleries;
        galleries->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(galleries));
        QTest::keySequence(galleries, keys);
        QTRY_VERIFY(!closing);
        history->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(history));
        QTest::keySequence(history, keys);
        QTRY_VERIFY(history->isHidden());
        QCOMPARE(w.history(), history);
        w.findChild<QAction *>("historyAction")->trigger();
        QVERIFY(QTest::qWaitForWindowActive(history));
    }

    // Stand-in pictures show as such in the preview and in the status's tooltip of the list.
    void standInPicturesMarked() {
        Urls wall;
        for (int i = 0; i < 3; ++i)
            wall.push_back(picture("size=600&placeholder=1"));
        const QString real = picture("size=650");
        wall.push_back(real);
        const DownloadSummary run = download({{"墙", wall}}, {{0, "墙"}});
        QCOMPARE(run.picturesSuspect, 3);

        PreviewWindows previews(m_pool, recordFile());
        PreviewWindow *preview = previews.open("墙");
        QTRY_COMPARE_WITH_TIMEOUT(preview->thumbnails().rowCount(), 4, 10000);
        const ThumbnailModel &model = preview->thumbnails();
        QList<bool> marked;
        for (int row = 0; row < 4; ++row)
            marked << model.index(row).data(ThumbnailModel::SuspectRole).toBool();
        QCOMPARE(marked, (QList<bool>{true, true, true, false}));
        QVERIFY(model.index(0).data(Qt::ToolTipRole).toString().contains(QStringLiteral("疑似占位图")));
        QVERIFY(!model.index(3).data(Qt::ToolTipRole).toString().contains(QStringLiteral("疑似占位图")));
        QVERIFY(preview->findChild<QLabel *>("previewInfo")
                    ->text()
                    .contains(QStringLiteral("其中疑似占位图 3 张")));

        // Fetched again (the host serves the real pictures now), the open preview shows them as such.
        DownloadRun retry(m_pool, RetryRequest{{}, run.runFolder}, quickSettings());
        previews.follow(&retry);
        QCOMPARE(runToEnd(retry).summary.picturesSaved, 3);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->isLoading() && model.suspectCount() == 0, 10000);
        QVERIFY(!preview->findChild<QLabel *>("previewInfo")->text().contains(QStringLiteral("疑似占位图")));
        // However the reading of the record and the run's news cross: a stand-in saved again is told
        // as a picture of its own.
        ThumbnailModel told(m_pool, {64, 48});
        RunRecord::PictureState standIn = preview->thumbnails().picture(0);
        standIn.suspect = true;
        told.setPictures({standIn});
        told.pictureSaved(0, standIn.file);
        QVERIFY(!told.index(0).data(ThumbnailModel::SuspectRole).toBool());

        GalleryListModel list;
        list.appendRows({ListedGallery{1, "墙", "4", {}}});
        list.setProgress(0, {GalleryProgress::State::Done, 3, 4, 4});
        list.addSuspect(0, 0, *wall[0]);
        QCOMPARE(
            list.index(0, GalleryListModel::Status).data(Qt::ToolTipRole).toString(),
            QStringLiteral(
                "已保存 4 张，共 4 张\n疑似占位图（同一服务器对不同的地址给出了同样的图片）：\n第 1 张：%1")
                .arg(*wall[0]));
    }
};

QTEST_MAIN(TestHistory)
#include "tst_history.moc"
