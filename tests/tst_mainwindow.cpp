#include <functional>

#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/tfrmpelix.h"
#include "catalogue/gallerydatabase.h"
#include "catalogue/gallerylist.h"
#include "catalogue/gallerysearch.h"

static QString fixture(const QString &name) { return QStringLiteral(PELIX_FIXTURES "/") + name; }

// Waits for a message box to appear, hands it to `inspect`, then dismisses it.
static void answerNextBox(std::function<void(QMessageBox *)> inspect, QMessageBox::StandardButton button = QMessageBox::Ok)
{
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

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void layoutAndTexts()
    {
        GalleryDatabase db(fixture("catalogue-edge.mdb"));
        Tfrmpelix w(db);
        w.show();
        QCOMPARE(w.windowTitle(), QStringLiteral("Pelix 图库下载器"));
        QCOMPARE(w.minimumSize(), w.maximumSize()); // fixed size
        QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(w.findChild<QPushButton *>("btn2")->text(), QStringLiteral("查询"));
        QCOMPARE(w.findChild<QPushButton *>("btn3")->text(), QStringLiteral("下载"));
        QCOMPARE(w.findChild<QLabel *>("lblall")->text(), QStringLiteral("0"));
        QCOMPARE(w.findChild<QLabel *>("lbldan")->text(), QStringLiteral("0"));
        QStringList menu;
        for (QAction *a : w.menuBar()->actions())
            menu << a->text();
        QCOMPARE(menu, (QStringList{"网站首页", "清理缓存", "打开目录"}));
        auto *lv1 = w.findChild<QTableView *>("lv1");
        QStringList headers;
        for (int c = 0; c < GalleryList::ColumnCount; ++c)
            headers << lv1->model()->headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"序号", "组图名称", "数量", "状态"}));
        // Design numbers are at 120 pixels per inch and follow the screen's resolution.
        const double scale = w.logicalDpiY() / Tfrmpelix::designDpi;
        QCOMPARE(w.centralWidget()->width(), qRound(769 * scale));
        QCOMPARE(w.centralWidget()->height(), qRound(515 * scale));
        QCOMPARE(lv1->columnWidth(1), qRound(530 * scale));
        QCOMPARE(lv1->height(), qRound(372 * scale));
    }

    void enterInKeywordFieldSearches()
    {
        GalleryDatabase db(fixture("catalogue-edge.mdb"));
        Tfrmpelix w(db);
        w.show();
        QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
        auto *edtci = w.findChild<QLineEdit *>("edtci");
        QTest::keyClicks(edtci, "abc");
        QTest::keyClick(edtci, Qt::Key_Return);
        QVERIFY(done.wait(10000));
        const GalleryList &list = w.galleryList();
        QCOMPARE(list.rowCount(), 2); // "abc" itself has the count "1 2" and is not listed
        QCOMPARE(list.data(list.index(0, GalleryList::Number), Qt::DisplayRole).toString(), QStringLiteral("2"));
        QCOMPARE(list.data(list.index(0, GalleryList::Title), Qt::DisplayRole).toString(), QStringLiteral("Summer ABC"));
        QCOMPARE(list.data(list.index(1, GalleryList::Title), Qt::DisplayRole).toString(), QStringLiteral("summer abc"));
        QCOMPARE(list.data(list.index(1, GalleryList::Status), Qt::DisplayRole).toString(), QStringLiteral(" - "));
        QCOMPARE(w.findChild<QLabel *>("lblall")->text(), QStringLiteral("2"));
        QCOMPARE(w.findChild<QLabel *>("lbldan")->text(), QStringLiteral("2"));
        QCOMPARE(w.findChild<QTableView *>("lv1")->model()->rowCount(), 2);
    }

    void emptyKeywordAnnouncesTheWait()
    {
        GalleryDatabase db(fixture("catalogue-edge.mdb"));
        Tfrmpelix w(db);
        w.show();
        QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
        QString caption, text;
        answerNextBox([&](QMessageBox *box) {
            caption = box->windowTitle();
            text = box->text();
            QCOMPARE(box->icon(), QMessageBox::NoIcon);
        });
        QTest::keyClick(w.findChild<QLineEdit *>("edtci"), Qt::Key_Return);
        QCOMPARE(caption, QStringLiteral("提示信息"));
        QCOMPARE(text, QStringLiteral("正在加载所有数据，稍等几秒！"));
        QVERIFY(done.wait(10000));
        QCOMPARE(w.findChild<QLabel *>("lblall")->text(), QStringLiteral("24"));
        QCOMPARE(w.findChild<QLabel *>("lbldan")->text(), QStringLiteral("90"));
    }

    void missingCatalogueIsExplainedAndRetried()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("data.mdb");
        GalleryDatabase db(path);
        QString startupError;
        answerNextBox([&](QMessageBox *box) { startupError = box->text(); });
        Tfrmpelix w(db);
        w.show();
        QTRY_VERIFY_WITH_TIMEOUT(startupError.contains(path), 10000);

        // A search tells why nothing can be listed.
        QString notice;
        answerNextBox([&](QMessageBox *box) {
            QCOMPARE(box->windowTitle(), QStringLiteral("提示信息"));
            notice = box->text();
        });
        auto *edtci = w.findChild<QLineEdit *>("edtci");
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

    void catalogueBesideExecutableSavePathFromWorkingDirectory()
    {
        const QString besideExe = GalleryDatabase::defaultFilePath();
        QVERIFY(besideExe.startsWith(QCoreApplication::applicationDirPath()));
        QFile::remove(besideExe);
        QVERIFY(QFile::copy(fixture("catalogue-upper.mdb"), besideExe));
        QTemporaryDir elsewhere;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        {
            GalleryDatabase db(GalleryDatabase::defaultFilePath());
            Tfrmpelix w(db);
            w.show();
            QCOMPARE(w.findChild<QLabel *>("lbllujing")->text(), QDir::currentPath());
            QSignalSpy done(&w.gallerySearch(), &GallerySearch::finished);
            auto *edtci = w.findChild<QLineEdit *>("edtci");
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
