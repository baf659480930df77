// Two programs, one run: while pelix-cli writes a run (a download, or a retry), another program's
// retry, verify --repair, 清理缓存 and 删除记录和图片 leave it alone and say which process holds
// it; the writer ends as if nobody had tried. A writer killed outright leaves no lock behind. Real
// processes: pelix-cli as a child, the windows in this process. The demo server holds one
// gallery's pictures until the test lets them go, so a run stays in the middle for as long as
// the test needs.
#include <csignal>

#include <QApplication>
#include <QCryptographicHash>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include "app/historywindow.h"
#include "app/mainwindow.h"
#include "app/previewwindows.h"
#include "app/runlistmodel.h"
#include "catalogue/catalogue.h"
#include "platform/workerpool.h"
#include "record/runrecord.h"
#include "tests/support/testfiles.h"
#include "tests/support/testhome.h"
#include "tests/support/testpictures.h"
#include "tools/pictureserver.h"

namespace {

// The demo catalogue: 47 pictures, one of them on a closed port; the 6 of gallery 1 are held.
constexpr int kPictures = 47, kHeld = 6, kSavedBeforeRelease = kPictures - kHeld - 1;
const QByteArray kHeldGallery = "/demo/1/";

struct Finished {
    int exitCode = -1;
    QString out, err;
};

Finished finish(QProcess &p) {
    if (!p.waitForFinished(120000))
        return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

Finished cli(const QStringList &args, const QString &workDir) {
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(QStringLiteral(PELIX_CLI), args);
    return finish(p);
}

// Every picture below `folder` with a digest of its bytes: what another program must not change.
// A partial file that a writer has open is no picture yet, and goes when it is done.
QMap<QString, QByteArray> picturesBelow(const QString &folder) {
    QMap<QString, QByteArray> pictures;
    for (const QString &file : filesBelow(folder).filter(QRegularExpression("\\.jpg$")))
        pictures.insert(file,
                        QCryptographicHash::hash(readFile(folder + '/' + file), QCryptographicHash::Sha256));
    return pictures;
}

int savedPictures(const QString &folder) {
    return int(filesBelow(folder).filter(QRegularExpression("\\.jpg$")).size());
}

QString onlyRunIn(const QString &cache) {
    const QStringList runs = QDir(cache).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return runs.size() == 1 ? cache + '/' + runs.first() : QString();
}

QString stateOf(const QString &runFolder, const QString &workDir) {
    for (const QString &line : cli({"runs", "--tsv"}, workDir).out.split('\n', Qt::SkipEmptyParts))
        if (line.endsWith('\t' + runFolder))
            return line.section('\t', 1, 1);
    return QString();
}

// Answers the message box of this name once it shows, with `button`; its text, or a null string
// when none showed.
QString answer(const QString &name, QMessageBox::StandardButton button) {
    QMessageBox *found = nullptr;
    [[maybe_unused]] const bool shown = QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w);
                    box && box->isVisible() && (name.isEmpty() || box->objectName() == name))
                    found = box;
            return found != nullptr;
        },
        20000);
    if (!found)
        return QString();
    const QString text = found->text();
    found->button(button)->click();
    return text;
}

} // namespace

class TestTwoPrograms : public QObject {
    Q_OBJECT

    TestHome m_home; // the record, the locks and the working folder, for these tests alone
    std::unique_ptr<DemoPictures> m_demo;

    // pelix-cli downloading the whole demo catalogue into the working folder, in the middle of
    // its run: every picture but the held ones (and the one on the closed port) saved.
    void startHeldDownload(QProcess &download) {
        m_demo->server().hold(kHeldGallery);
        const int asked = m_demo->server().requestsFor(kHeldGallery + "1.jpg");
        download.setWorkingDirectory(m_home.work());
        download.start(QStringLiteral(PELIX_CLI), {"download", "--catalogue", m_demo->catalogue(), ""});
        QVERIFY(download.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(savedPictures(m_home.work("CaChe")), kSavedBeforeRelease, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(m_demo->server().requestsFor(kHeldGallery + "1.jpg") > asked, 30000);
    }

    // The held pictures go, and the download ends as if nobody had tried anything meanwhile.
    void downloadEndsUndisturbed(QProcess &download, const QString &runFolder) {
        m_demo->server().release();
        const Finished ended = finish(download);
        QCOMPARE(ended.exitCode, 1); // the picture on the closed port
        QVERIFY2(ended.out.trimmed().endsWith(QStringLiteral("已保存 %1 张，失败 1 张，保存在 %2")
                                                  .arg(QString::number(kPictures - 1), runFolder)),
                 qPrintable(ended.out));
        QVERIFY2(!ended.err.contains(QStringLiteral("无法写入")), qPrintable(ended.err));
        QCOMPARE(ended.err.count(QStringLiteral("失败\t")), 1);
    }

private slots:
    void initTestCase() {
        QVERIFY(m_home.enter());
        QString error;
        m_demo = startDemoPictures(0, &error);
        QVERIFY2(m_demo, qPrintable(error));
    }
    void cleanupTestCase() {
        m_demo.reset();
        m_home.leave();
    }
    // Each test starts from no run and no record.
    void cleanup() {
        m_demo->server().release();
        QDir(m_home.work("CaChe")).removeRecursively();
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(RunRecord::defaultFile() + suffix);
    }

    // A second pelix-cli, to fetch again into the run or to repair it, is refused with who holds
    // it and changes nothing: not a file, not the record's owner. A verification says who writes
    // the run it reads.
    void secondCommandLeavesARunBeingDownloaded_data() {
        QTest::addColumn<QStringList>("command"); // %1: the run folder
        QTest::addColumn<QString>("refusal");     // %1: the download's process
        QTest::newRow("retry") << QStringList{"retry", "%1"}
                               << QStringLiteral("正在由进程 %1 下载，未作改动");
        QTest::newRow("verify --repair")
            << QStringList{"verify", "--repair", "%1"} << QStringLiteral("正在由进程 %1 下载，未作修复");
        // Verifying only reads: it goes on, and says the files are still changing.
        QTest::newRow("verify") << QStringList{"verify", "%1"}
                                << QStringLiteral("正在由进程 %1 下载，它的文件在校验时还在变化");
    }
    void secondCommandLeavesARunBeingDownloaded() {
        QFETCH(QStringList, command);
        QFETCH(QString, refusal);
        QProcess download;
        startHeldDownload(download);
        const QString runFolder = onlyRunIn(m_home.work("CaChe"));
        QVERIFY(!runFolder.isEmpty());
        // A picture gone by hand, so that the repair has something to fetch again.
        const QString gone = runFolder + '/' + filesBelow(runFolder).first();
        QVERIFY(QFile::remove(gone));
        const auto before = picturesBelow(runFolder);

        command.replaceInStrings("%1", runFolder);
        const Finished second = cli(command, m_home.work());
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains(refusal.arg(download.processId())), qPrintable(second.err + second.out));
        QCOMPARE(picturesBelow(runFolder), before);
        QCOMPARE(stateOf(runFolder, m_home.work()), QStringLiteral("running"));

        downloadEndsUndisturbed(download, runFolder);
        QVERIFY(!QFileInfo::exists(gone)); // nobody fetched it again
        QCOMPARE(savedPictures(runFolder), kPictures - 2);
    }

    // 清理缓存 in the window deletes everything in CaChe but the run pelix-cli is writing, which
    // stays with its record; the question says which and who writes it.
    void clearingLeavesARunBeingDownloaded() {
        WorkerPool pool;
        const auto catalogue = std::make_shared<const Catalogue>(m_demo->catalogue());
        MainWindow window(pool, catalogue);
        window.show();
        QProcess download;
        startHeldDownload(download);
        const QString runFolder = onlyRunIn(m_home.work("CaChe"));
        QVERIFY(!runFolder.isEmpty());
        const QString finished = m_home.work("CaChe/20250101120000");
        QVERIFY(QDir().mkpath(finished + "/g"));
        QVERIFY(writeFile(finished + "/g/1.jpg"));
        QVERIFY(writeFile(m_home.work("CaChe/notes.txt")));
        const auto before = picturesBelow(runFolder);

        QSignalSpy cleared(&window, &MainWindow::cacheCleared);
        window.findChild<QAction *>("clearCacheAction")->trigger();
        const QString named =
            QStringLiteral("%1（正在由进程 %2 下载）").arg(runFolder, QString::number(download.processId()));
        const QString question = answer("confirmClear", QMessageBox::Ok);
        QVERIFY2(question.endsWith(QStringLiteral("另一个程序正在下载到以下文件夹，不会删除：\n") + named),
                 qPrintable(question));
        QVERIFY(cleared.wait(30000));
        QCOMPARE(cleared.first().first().toStringList(), QStringList()); // said once, in the question
        QCOMPARE(QDir(m_home.work("CaChe")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QFileInfo(runFolder).fileName()});
        QCOMPARE(picturesBelow(runFolder), before);
        QCOMPARE(stateOf(runFolder, m_home.work()), QStringLiteral("running"));

        downloadEndsUndisturbed(download, runFolder);
        QCOMPARE(savedPictures(runFolder), kPictures - 1);
    }

    // A download killed outright leaves its run free at once: a retry takes it on. While that
    // retry writes it, 删除记录和图片 in a history window that still lists the run as 中断 deletes
    // nothing and forgets nothing, and says which process holds it.
    void killedRunRetriedAtOnceAndNotDeletedMeanwhile() {
        QProcess download;
        startHeldDownload(download);
        const QString runFolder = onlyRunIn(m_home.work("CaChe"));
        QVERIFY(!runFolder.isEmpty());
        download.kill(); // SIGKILL: no chance to tidy up, nor to let go of anything
        QVERIFY(download.waitForFinished(30000));

        WorkerPool pool;
        PreviewWindows previews(pool, RunRecord::defaultFile());
        HistoryWindow history(pool, previews, RunRecord::defaultFile());
        QSignalSpy loaded(&history, &HistoryWindow::loaded);
        history.show();
        QVERIFY(loaded.wait(20000));
        QCOMPARE(history.runs().rowCount(), 1);
        QCOMPARE(history.runs().run(0).state, RunRecord::RunState::Interrupted);

        QProcess retry;
        retry.setWorkingDirectory(m_home.work());
        const int asked = m_demo->server().requestsFor(kHeldGallery + "1.jpg");
        retry.start(QStringLiteral(PELIX_CLI), {"retry", runFolder});
        QTRY_VERIFY_WITH_TIMEOUT(m_demo->server().requestsFor(kHeldGallery + "1.jpg") > asked, 30000);
        const auto before = picturesBelow(runFolder);

        history.view()->selectRow(0);
        QSignalSpy forgotten(&history, &HistoryWindow::forgotten);
        history.forgetWithFiles();
        QVERIFY(!answer("confirmDeleteFiles", QMessageBox::Ok).isNull());
        QVERIFY(forgotten.wait(30000));
        QCOMPARE(forgotten.first().first().toStringList(),
                 QStringList{QStringLiteral("%1（正在由进程 %2 下载，未删除）")
                                 .arg(runFolder, QString::number(retry.processId()))});
        QVERIFY(!answer({}, QMessageBox::Ok).isNull()); // the notice of what was not deleted
        // Nothing deleted: every picture there before is there, byte for byte (the retry may have
        // saved more meanwhile, from the galleries the server does not hold).
        const auto after = picturesBelow(runFolder);
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(after.value(it.key()), it.value());
        QVERIFY(RunRecord(RunRecord::defaultFile()).runInFolder(runFolder));

        m_demo->server().release();
        const Finished retried = finish(retry);
        // The held pictures, and those the download saved before the record heard of them.
        QCOMPARE(retried.exitCode, 1); // the picture on the closed port, again
        QVERIFY2(retried.out.trimmed().endsWith(QStringLiteral("失败 1 张，保存在 %1").arg(runFolder)),
                 qPrintable(retried.out));
        QCOMPARE(savedPictures(runFolder), kPictures - 1);
    }
};

QTEST_MAIN(TestTwoPrograms)
#include "tst_twoprograms.moc"
