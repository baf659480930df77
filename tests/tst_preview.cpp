// The gallery preview: the grid of a gallery's pictures from its newest recorded run, thumbnails
// decoded off the window's thread into a bounded cache, placeholders for what cannot be shown,
// one picture at full size, and the main window opening one preview per gallery that fills in
// while the gallery downloads.
#include <utime.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "app/desktopopener.h"
#include "app/dialogs.h"
#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "app/imagedecoder.h"
#include "app/mainwindow.h"
#include "app/pictureview.h"
#include "app/previewwindow.h"
#include "app/previewwindows.h"
#include "app/thumbnailmodel.h"
#include "catalogue/catalogue.h"
#include "platform/workerpool.h"
#include "tests/support/contextmenu.h"
#include "tests/support/eventloopgap.h"
#include "tests/support/recordedgallery.h"
#include "tests/support/testfiles.h"
#include "tests/support/testhome.h"
#include "tests/support/windowplacement.h"
#include "thumbnails/thumbnailcache.h"
#include "thumbnails/thumbnailer.h"
#include "tools/pictureserver.h"

using Shown = ThumbnailModel::Shown;
using State = RunRecord::PictureState::State;

Q_DECLARE_METATYPE(ImageDecoder::Result::Outcome)

static bool sameColour(const QColor &a, const QColor &b) {
    return std::abs(a.red() - b.red()) < 16 && std::abs(a.green() - b.green()) < 16 &&
           std::abs(a.blue() - b.blue()) < 16;
}

static QColor middleOf(const QPixmap &pixmap) {
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

static QColor colourOf(int position) {
    return QColor::fromHsv((position * 37) % 360, 200, 220);
}

// As a window system tells it: a click, then the second press as a double-click.
static void doubleClick(QWidget *widget, QPoint at) {
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
}

static bool noneDecoding(const ThumbnailModel &model) {
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.shown(row) == ThumbnailModel::Shown::Decoding)
            return false;
    return true;
}

// The pictures of three of the demo catalogue's galleries that 日 lists, from `server`; the
// fourth of 猫咪日常's nine is gone.
static QHash<QString, std::vector<std::optional<QString>>> threeDemoGalleries(const PictureServer &server) {
    auto demo = [&](int gallery, int count, int failing = -1) {
        std::vector<std::optional<QString>> urls;
        for (int n = 1; n <= count; ++n)
            urls.push_back(QString::fromLatin1(n == failing
                                                   ? server.url("/pic/gone?status=404")
                                                   : server.url("/demo/" + QByteArray::number(gallery) + "/" +
                                                                QByteArray::number(n) + ".jpg")));
        return urls;
    };
    return {{QStringLiteral("猫咪日常"), demo(6, 9, 4)},
            {QStringLiteral("秋日银杏"), demo(4, 2)},
            {QStringLiteral("海边日落"), demo(3, 2)}};
}

// The Menu key on `widget`: the text of its menu's first item, which is chosen; empty if no menu
// opened.
static QString chooseFirstInMenuOf(QWidget *widget) {
    QString first;
    useMenuOpenedBy(widget, Qt::Key_Menu, [&](QMenu *menu) {
        first = menu->actions().first()->text();
        menu->actions().first()->trigger();
        menu->close();
    });
    return first;
}

static QList<PreviewWindow *> previewWindows() {
    QList<PreviewWindow *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *preview = qobject_cast<PreviewWindow *>(w); preview && preview->isVisible())
            found << preview;
    return found;
}

static bool setMTime(const QString &path, qint64 seconds) {
    const struct utimbuf times { seconds, seconds };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

class TestPreview : public QObject {
    Q_OBJECT

    TestHome m_home; // the record, the settings and the working folder, for these tests alone
    WorkerPool m_pool;
    int m_unique = 0;

    QString recordFile() const { return RunRecord::defaultFile(); }
    void writeSettings(const QByteArray &text) {
        QDir().mkpath(m_home.data("config/pelix"));
        QVERIFY(writeFile(m_home.data("config/pelix/pelix.conf"), text));
    }
    QString newRunFolder() { return m_home.work(QStringLiteral("CaChe/run%1").arg(++m_unique)); }

    // A preview of a recorded gallery, shown, with its record read.
    std::unique_ptr<PreviewWindow> openPreview(const QString &title) {
        auto window = std::make_unique<PreviewWindow>(m_pool, title, recordFile());
        QSignalSpy loaded(window.get(), &PreviewWindow::loaded);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()) || !(loaded.count() || loaded.wait(10000)))
            return nullptr;
        return window;
    }

    // A gallery of `count` saved pictures whose files are all one of `sources`, in turn.
    QString recordManyPictures(const QString &title, int count, const std::vector<QByteArray> &sources) {
        const QString folder =
            recordGallery(recordFile(), newRunFolder(), title, std::vector<RecordedPicture>(size_t(count)));
        QDir().mkpath(folder);
        for (int p = 0; p < count; ++p)
            writeFile(QStringLiteral("%1/%2.jpg").arg(folder, QString::number(p + 1)),
                      sources[size_t(p) % sources.size()]);
        return folder;
    }

    // 下载 pressed with `preview` in front, on a gallery of nine whose fourth picture is gone: it
    // fills in as the pictures land, and the run's notice comes over it.
    void downloadIntoOpenPreview(MainWindow &w, PreviewWindow *preview) {
        ThumbnailModel &model = preview->thumbnails();
        int sawSomeButNotAll = 0;
        QObject watching; // disconnects the counter when this returns, however it returns
        connect(&model, &ThumbnailModel::settled, &watching, [&] {
            int thumbnails = 0, pending = 0;
            for (int r = 0; r < model.rowCount(); ++r) {
                thumbnails += model.shown(r) == Shown::Thumbnail;
                pending += model.shown(r) == Shown::Pending;
            }
            sawSomeButNotAll += thumbnails > 0 && pending > 0;
        });
        QSignalSpy ended(&w, &MainWindow::downloadEnded);
        w.findChild<QPushButton *>("downloadButton")->click();
        preview->activateWindow();
        QTRY_VERIFY(preview->isActiveWindow());
        QVERIFY(ended.wait(30000));
        // The run's notice comes over the window the user is in, which keeps the keyboard, and is
        // answered, as a user would before going back to the list.
        QPointer<QMessageBox> notice;
        QTRY_VERIFY((notice = Dialogs::of(preview).shown()));
        QVERIFY(!Dialogs::of(&w).shown());
        QCOMPARE(notice->parentWidget(), preview);
        QCOMPARE(notice->windowHandle()->transientParent(), preview->windowHandle());
        QTRY_COMPARE(QApplication::activeWindow(), notice.data());
        notice->accept();
        QTRY_VERIFY(!notice);
        QTRY_VERIFY_WITH_TIMEOUT(model.rowCount() == 9 && noneDecoding(model), 10000);
        for (int r = 0; r < 9; ++r)
            QCOMPARE(model.shown(r), r == 3 ? Shown::Failed : Shown::Thumbnail);
        QCOMPARE(model.index(3).data(ThumbnailModel::ProblemRole).toString(), QStringLiteral("HTTP 404"));
        QVERIFY2(sawSomeButNotAll >= 3, qPrintable(QString::number(sawSomeButNotAll)));
        QCOMPARE(QFileInfo(model.picture(0).file).fileName(), QStringLiteral("1.jpg"));
        QVERIFY(readFile(model.picture(0).file) == demoPictureJpeg("6", 1));
    }

private slots:
    void initTestCase() { QVERIFY(m_home.enter()); }
    void cleanupTestCase() { m_home.leave(); }
    void init() { m_home.opened.clear(); }

    // Whatever the file's name says, its bytes decide how it is decoded; it is scaled down to fit
    // the box and never enlarged; what is not a picture is told, not crashed on.
    void decodesByContent_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<ImageDecoder::Result::Outcome>("outcome");
        QTest::addColumn<QSize>("decoded");
        QTest::addColumn<QSize>("original");
        const QColor red(220, 30, 40);
        const QByteArray jpeg = pictureBytes("jpeg", {1920, 1080}, red);
        QTest::newRow("JPEG") << jpeg << true << ImageDecoder::Result::Decoded << QSize(160, 90)
                              << QSize(1920, 1080);
        QTest::newRow("PNG") << pictureBytes("png", {600, 800}, red) << true << ImageDecoder::Result::Decoded
                             << QSize(90, 120) << QSize(600, 800);
        // Qt writes no GIF; the fixture is one of 320x240 in the same red.
        QTest::newRow("GIF") << readFile(fixture("red-320x240.gif")) << true << ImageDecoder::Result::Decoded
                             << QSize(160, 120) << QSize(320, 240);
        QTest::newRow("WebP") << pictureBytes("webp", {400, 100}, red) << true
                              << ImageDecoder::Result::Decoded << QSize(160, 40) << QSize(400, 100);
        QTest::newRow("small, not enlarged")
            << pictureBytes("jpeg", {64, 48}, red) << true << ImageDecoder::Result::Decoded << QSize(64, 48)
            << QSize(64, 48);
        // Too large to be read whole first (36 MB): decoded as it is read.
        QTest::newRow("large file") << pictureBytes("bmp", {3500, 3500}, red) << true
                                    << ImageDecoder::Result::Decoded << QSize(120, 120) << QSize(3500, 3500);
        QTest::newRow("HTML page") << QByteArray("<!DOCTYPE html><html><body>404</body></html>\n") << true
                                   << ImageDecoder::Result::Undecodable << QSize(0, 0) << QSize();
        QTest::newRow("JPEG header only")
            << jpeg.left(120) << true << ImageDecoder::Result::Undecodable << QSize(0, 0) << QSize();
        QTest::newRow("empty file") << QByteArray() << true << ImageDecoder::Result::Undecodable
                                    << QSize(0, 0) << QSize();
        QTest::newRow("no file") << QByteArray() << false << ImageDecoder::Result::Missing << QSize(0, 0)
                                 << QSize();
    }
    void decodesByContent() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, exists);
        QFETCH(ImageDecoder::Result::Outcome, outcome);
        QFETCH(QSize, decoded);
        QFETCH(QSize, original);
        QTemporaryDir dir;
        const QString file = dir.filePath("1.jpg");
        if (exists)
            QVERIFY(writeFile(file, bytes));
        const ImageDecoder::Result result = ImageDecoder::decode(file, {160, 120});
        QCOMPARE(result.outcome, outcome);
        QCOMPARE(result.image.size(), decoded);
        if (outcome == ImageDecoder::Result::Decoded) {
            QCOMPARE(result.original, original);
            QVERIFY(sameColour(result.image.pixelColor(decoded.width() / 2, decoded.height() / 2),
                               QColor(220, 30, 40)));
        } else {
            QVERIFY(!result.problem.isEmpty());
        }
    }

    // The grid lists the gallery's pictures in number order (10 after 9), each thumbnail from its
    // own file, and a placeholder that says why for a picture that failed (with the record's
    // reason), was never fetched, is no picture, or whose file is gone.
    void gridListsPicturesInNumberOrderWithPlaceholders() {
        std::vector<RecordedPicture> pictures(12);
        pictures[3] = {State::Failed, QStringLiteral("HTTP 404")};
        pictures[7] = {State::Failed, QStringLiteral("超时")};
        pictures[10] = {State::Pending, {}};
        const QString folder = recordGallery(recordFile(), newRunFolder(), QStringLiteral("编号"), pictures);
        QVERIFY(QDir().mkpath(folder));
        for (int p = 0; p < 12; ++p) {
            if (p == 4)
                QVERIFY(writeFile(folder + "/5.jpg", "<html>not a picture</html>"));
            else if (p != 8 && pictures[size_t(p)].state == State::Saved)
                QVERIFY(writeFile(QStringLiteral("%1/%2.jpg").arg(folder, QString::number(p + 1)),
                                  pictureBytes(p % 2 ? "png" : "jpeg", {200 + 10 * p, 150}, colourOf(p))));
        }
        auto window = openPreview(QStringLiteral("编号"));
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("编号"));
        ThumbnailModel &model = window->thumbnails();
        QCOMPARE(model.rowCount(), 12);
        QTRY_VERIFY_WITH_TIMEOUT(noneDecoding(model), 10000);
        const QMap<int, Shown> placeholders{{3, Shown::Failed},
                                            {4, Shown::Undecodable},
                                            {7, Shown::Failed},
                                            {8, Shown::Missing},
                                            {10, Shown::Pending}};
        const QMap<int, QString> problems{
            {3, "HTTP 404"}, {4, "无法显示"}, {7, "超时"}, {8, "文件不存在"}, {10, "尚未下载"}};
        for (int row = 0; row < 12; ++row) {
            const QModelIndex index = model.index(row);
            QCOMPARE(index.data(Qt::DisplayRole).toString(), QString::number(row + 1));
            QCOMPARE(index.data(ThumbnailModel::FileRole).toString(),
                     QStringLiteral("%1/%2.jpg").arg(folder, QString::number(row + 1)));
            const Shown expected = placeholders.value(row, Shown::Thumbnail);
            QCOMPARE(Shown(index.data(ThumbnailModel::ShownRole).toInt()), expected);
            if (expected == Shown::Thumbnail) {
                const QPixmap thumbnail = index.data(Qt::DecorationRole).value<QPixmap>();
                QCOMPARE(thumbnail.width(), 160);
                QVERIFY2(sameColour(middleOf(thumbnail), colourOf(row)), qPrintable(QString::number(row)));
            } else {
                QCOMPARE(index.data(ThumbnailModel::ProblemRole).toString(), problems.value(row));
            }
        }
        QCOMPARE(window->findChild<QLabel *>("previewInfo")->text().section(QChar(0x3000), 0, 0),
                 QStringLiteral("共 12 张，已保存 9 张，失败 2 张，尚未下载 1 张"));
        QVERIFY(model.index(3).data(Qt::ToolTipRole).toString().contains("http://127.0.0.1:9/编号/4.jpg"));
        QVERIFY(!window->grab().isNull()); // the placeholders paint
    }

    // Enter or a double-click shows a picture fitted to the window, decoded at that size; ← and →
    // step through the gallery, failed pictures included; Esc goes back to the grid at the
    // picture last shown; Ctrl+O and the button open the gallery's folder.
    void pictureAtFullSize() {
        std::vector<RecordedPicture> pictures(4);
        pictures[1] = {State::Failed, QStringLiteral("HTTP 404")};
        const QString folder = recordGallery(recordFile(), newRunFolder(), QStringLiteral("大图"), pictures);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(folder + "/1.jpg", pictureBytes("jpeg", {1920, 1080}, Qt::red)));
        QVERIFY(writeFile(folder + "/3.jpg", pictureBytes("png", {300, 200}, Qt::blue)));
        QVERIFY(writeFile(folder + "/4.jpg", pictureBytes("webp", {1000, 3000}, Qt::green)));
        auto window = openPreview(QStringLiteral("大图"));
        QVERIFY(window);
        QListView *grid = window->grid();
        PictureView *view = window->pictureView();
        QSignalSpy ready(view, &PictureView::pictureReady);

        grid->setFocus();
        grid->setCurrentIndex(window->thumbnails().index(0));
        QTest::keyClick(grid, Qt::Key_Return);
        QVERIFY(window->isShowingPicture());
        QVERIFY(ready.wait(10000));
        QCOMPARE(view->originalSize(), QSize(1920, 1080));
        QSize fitted = view->picture().size();
        QVERIFY2(fitted.width() == view->width() || fitted.height() == view->height(),
                 qPrintable(QStringLiteral("%1x%2 in %3x%4")
                                .arg(QString::number(fitted.width()), QString::number(fitted.height()),
                                     QString::number(view->width()), QString::number(view->height()))));
        QVERIFY(fitted.width() <= view->width() && fitted.height() <= view->height());
        QVERIFY(sameColour(middleOf(view->picture()), Qt::red));
        QVERIFY(window->findChild<QLabel *>("previewInfo")->text().contains(QStringLiteral("1920 × 1080")));

        QTest::keyClick(view, Qt::Key_Right);
        QCOMPARE(window->shownRow(), 1);
        QVERIFY(view->picture().isNull());
        QVERIFY2(view->problem().contains("HTTP 404"), qPrintable(view->problem()));

        QTest::keyClick(view, Qt::Key_Right);
        QVERIFY(ready.wait(10000));
        QCOMPARE(view->picture().size(), QSize(300, 200)); // a small picture is not enlarged
        QVERIFY(sameColour(middleOf(view->picture()), Qt::blue));

        QTest::keyClick(view, Qt::Key_Right);
        QVERIFY(ready.wait(10000));
        QCOMPARE(view->picture().height(), view->height());
        QVERIFY(sameColour(middleOf(view->picture()), Qt::green));
        QTest::keyClick(view, Qt::Key_Right); // the last picture stays
        QCOMPARE(window->shownRow(), 3);
        QTest::keyClick(view, Qt::Key_Left);
        QCOMPARE(window->shownRow(), 2);

        QTest::keyClick(view, Qt::Key_Escape);
        QVERIFY(!window->isShowingPicture());
        QCOMPARE(grid->currentIndex().row(), 2);
        QVERIFY(view->picture().isNull()); // the full-size picture is let go

        const QRect cell = grid->visualRect(window->thumbnails().index(3));
        doubleClick(grid->viewport(), cell.center());
        QVERIFY(window->isShowingPicture());
        QCOMPARE(window->shownRow(), 3);

        QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier);
        window->findChild<QPushButton *>("openFolderButton")->click();
        QCOMPARE(m_home.opened, (QList<QUrl>{QUrl::fromLocalFile(folder), QUrl::fromLocalFile(folder)}));
    }

    // The keyboard alone: Tab visits 打开目录, and 返回 over a picture, and comes back; the buttons
    // stand apart and are named for a screen reader; Esc over a picture goes back to the grid,
    // Esc in the grid closes the window, and Ctrl+W closes it from anywhere.
    void keyboardReachesTheButtonsAndCloses() {
        const QString folder =
            recordManyPictures(QStringLiteral("键盘"), 3, {pictureBytes("jpeg", {320, 240}, Qt::darkCyan)});
        auto window = openPreview(QStringLiteral("键盘"));
        QVERIFY(window);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QListView *grid = window->grid();
        auto *back = window->findChild<QPushButton *>("backButton");
        auto *openFolder = window->findChild<QPushButton *>("openFolderButton");
        auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
            return QApplication::focusWidget();
        };
        grid->setFocus();
        grid->setCurrentIndex(window->thumbnails().index(0));
        QCOMPARE(press(Qt::Key_Tab), openFolder);
        QCOMPARE(press(Qt::Key_Tab), grid);
        QCOMPARE(press(Qt::Key_Backtab, Qt::ShiftModifier), openFolder);
        press(Qt::Key_Return);
        QCOMPARE(m_home.opened, QList<QUrl>{QUrl::fromLocalFile(folder)});

        grid->setFocus();
        press(Qt::Key_Return);
        QVERIFY(window->isShowingPicture());
        QCOMPARE(QApplication::focusWidget(), window->pictureView());
        QCOMPARE(press(Qt::Key_Tab), back);
        QCOMPARE(press(Qt::Key_Tab), openFolder);
        QCOMPARE(press(Qt::Key_Tab), window->pictureView());
        QVERIFY2(openFolder->geometry().left() - back->geometry().right() > 4,
                 qPrintable(QStringLiteral("%1 %2").arg(QString::number(back->geometry().right()),
                                                        QString::number(openFolder->geometry().left()))));
        for (QWidget *control :
             std::initializer_list<QWidget *>{grid, window->pictureView(), back, openFolder}) {
            QAccessibleInterface *said = QAccessible::queryAccessibleInterface(control);
            QVERIFY(said && !said->text(QAccessible::Name).isEmpty());
            QVERIFY2(!said->text(QAccessible::Description).isEmpty(),
                     qPrintable(said->text(QAccessible::Name)));
        }

        press(Qt::Key_Escape);
        QVERIFY(!window->isShowingPicture());
        QVERIFY(window->isVisible());
        QCOMPARE(QApplication::focusWidget(), grid);
        press(Qt::Key_Escape);
        QVERIFY(!window->isVisible());

        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->showPicture(1);
        QVERIFY(window->isShowingPicture());
        press(Qt::Key_W, Qt::ControlModifier);
        QVERIFY(!window->isVisible());
    }

    // The desktop's thumbnail cache comes first: a valid thumbnail is shown without the picture
    // being decoded (its file here no longer decodes at all), a stale one (the picture changed
    // since) is passed over for the file itself. What had to be decoded is handed to the
    // thumbnailer, and made for the cache, only while the settings ask for thumbnails.
    void cachedThumbnailsFirst_data() {
        QTest::addColumn<bool>("thumbnails");
        QTest::newRow("thumbnails=true") << true;
        QTest::newRow("thumbnails=false") << false;
    }
    void cachedThumbnailsFirst() {
        QFETCH(bool, thumbnails);
        writeSettings(thumbnails ? "[download]\nthumbnails=true\n" : "[download]\nthumbnails=false\n");
        const QString title = QStringLiteral("缓存%1").arg(thumbnails);
        const QString folder =
            recordGallery(recordFile(), newRunFolder(), title, std::vector<RecordedPicture>(3));
        QDir().mkpath(folder);
        const ThumbnailCache cache;
        QStringList files;
        for (int p = 0; p < 3; ++p) {
            files << QStringLiteral("%1/%2.jpg").arg(folder, QString::number(p + 1));
            QVERIFY(writeFile(files.last(), pictureBytes("jpeg", {800, 600}, colourOf(p))));
            QVERIFY(setMTime(files.last(), 1700000000));
        }
        Thumbnailer::Counts counts;
        for (int p = 0; p < 2; ++p)
            QVERIFY(Thumbnailer::thumbnail(cache, {ThumbnailCache::Size::Large}, files[p], counts));
        // The first two no longer decode; the second's thumbnail is stale.
        for (int p = 0; p < 2; ++p)
            QVERIFY(writeFile(files[p], "<html>gone</html>"));
        QVERIFY(setMTime(files[0], 1700000000));
        QVERIFY(setMTime(files[1], 1700000100));
        const QString third = cache.pathOf(ThumbnailCache::Size::Large, ThumbnailCache::uriOf(files[2]));
        QVERIFY(!QFileInfo::exists(third));

        Thumbnailer thumbnailer(m_pool, cache, {ThumbnailCache::Size::Large});
        PreviewWindows previews(m_pool, recordFile(), nullptr, &thumbnailer);
        PreviewWindow *window = previews.open(title);
        QTRY_VERIFY_WITH_TIMEOUT(window->thumbnails().rowCount() == 3 && noneDecoding(window->thumbnails()),
                                 10000);
        const ThumbnailModel &model = window->thumbnails();
        QCOMPARE(model.shown(0), Shown::Thumbnail);
        QVERIFY(sameColour(middleOf(model.thumbnail(0)), colourOf(0)));
        QCOMPARE(model.shown(1), Shown::Undecodable);
        QCOMPARE(model.shown(2), Shown::Thumbnail);
        QVERIFY(sameColour(middleOf(model.thumbnail(2)), colourOf(2)));
        QTRY_VERIFY_WITH_TIMEOUT(thumbnailer.idle(), 30000);
        QCOMPARE(QFileInfo::exists(third), thumbnails);
        QFile::remove(m_home.data("config/pelix/pelix.conf"));
    }

    // However long the gallery, the thumbnails held stay within the cache's bound: those far from
    // the screen make room, and come back when scrolled to.
    void cacheStaysBoundedOnALargeGallery() {
        const int count = 150;
        recordManyPictures(QStringLiteral("长图集"), count, {pictureBytes("jpeg", {320, 240}, Qt::darkCyan)});
        auto window = openPreview(QStringLiteral("长图集"));
        QVERIFY(window);
        ThumbnailModel &model = window->thumbnails();
        QCOMPARE(model.cacheLimit(), ThumbnailModel::kDefaultCacheBytes);
        // Room for 40 thumbnails of the box's size (the pictures fill it: the same proportions).
        const QSize box = model.thumbnailBox();
        model.setCacheLimit(40ll * box.width() * box.height() * 4);
        qint64 most = 0;
        connect(&model, &ThumbnailModel::settled, this, [&] { most = std::max(most, model.cacheBytes()); });
        QTRY_VERIFY_WITH_TIMEOUT(model.visibleSettled(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(model.cachedCount() > 36 && model.decodingIdle(), 20000);
        QVERIFY2(most <= model.cacheLimit(), qPrintable(QString::number(most)));
        QVERIFY(model.cacheBytes() > model.cacheLimit() * 9 / 10); // the cache is used, not left empty
        QCOMPARE(model.shown(0), Shown::Thumbnail);
        QCOMPARE(model.shown(count - 1), Shown::Decoding); // beyond what the cache can hold

        window->grid()->scrollToBottom();
        QTRY_VERIFY_WITH_TIMEOUT(model.shown(count - 1) == Shown::Thumbnail, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(model.cachedCount() > 36 && model.visibleSettled() && model.decodingIdle(),
                                 20000);
        QVERIFY2(most <= model.cacheLimit(), qPrintable(QString::number(most)));
        QCOMPARE(model.shown(0), Shown::Decoding); // made room

        window->grid()->scrollToTop();
        QTRY_VERIFY_WITH_TIMEOUT(model.shown(0) == Shown::Thumbnail, 10000);
        QVERIFY2(most <= model.cacheLimit(), qPrintable(QString::number(most)));
    }

    // 500 full-HD pictures: the first screen first, and the window answers throughout, scrolled
    // all the while.
    void staysResponsiveWhile500ThumbnailsDecode() {
        std::vector<QByteArray> sources;
        for (int k = 0; k < 4; ++k)
            sources.push_back(pictureBytes("jpeg", {1920, 1080}, colourOf(k)));
        recordManyPictures(QStringLiteral("五百张"), 500, sources);
        EventLoopGap gap;
        auto window = openPreview(QStringLiteral("五百张"));
        QVERIFY(window);
        ThumbnailModel &model = window->thumbnails();
        // How many thumbnails there are when the first screen is complete: the screen's own, give
        // or take those being decoded at that moment, not the gallery's.
        int whenFirstScreen = -1;
        auto look = [&] {
            if (whenFirstScreen < 0 && model.visibleSettled())
                whenFirstScreen = model.cachedCount();
        };
        connect(&model, &ThumbnailModel::settled, this, look);
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, look);
        poll.start(1);
        QTRY_VERIFY_WITH_TIMEOUT(whenFirstScreen >= 0, 20000);
        QVERIFY2(whenFirstScreen < 100, qPrintable(QString::number(whenFirstScreen)));
        QScrollBar *bar = window->grid()->verticalScrollBar();
        QTimer scroll;
        connect(&scroll, &QTimer::timeout, [bar] { bar->setValue(bar->value() + 40); });
        scroll.start(16);
        QTRY_VERIFY_WITH_TIMEOUT(model.cachedCount() == 500, 60000);
        scroll.stop();
        QVERIFY(bar->value() > 0);
        qInfo("longest event-loop gap: %lld ms of its own work, %lld ms on the clock", gap.longestMs(),
              gap.longestWallMs());
        QVERIFY2(gap.longestMs() < EventLoopGap::kLimitMs, qPrintable(QString::number(gap.longestMs())));
    }

    // From the main window: a double-click on a row, Enter, or the list menu's 预览 opens the
    // gallery's preview, one window per gallery, raised when asked for again. A gallery never
    // downloaded says so; downloading it fills the open preview in picture by picture.
    void mainWindowOpensOnePreviewPerGallery() {
        {
            QSettings settings(m_home.data("config/pelix/pelix.conf"), QSettings::IniFormat);
            settings.setValue("download/maxTransfers", 1); // one picture after another
        }
        PictureServer::Options options;
        options.latency = std::chrono::milliseconds(60);
        PictureServer server(options);
        QVERIFY(server.start());
        const auto galleries = threeDemoGalleries(server);
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(demoCatalogue());
        MainWindow w(pool, db);
        w.setPictureLookup([galleries](const QString &title) { return galleries.value(title); });
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QSignalSpy searched(&w.gallerySearch(), &GallerySearch::finished);
        auto *keyword = w.findChild<QLineEdit *>("keywordEdit");
        keyword->setText(QStringLiteral("日"));
        QTest::keyClick(keyword, Qt::Key_Return);
        QVERIFY(searched.wait(10000));
        auto *list = w.findChild<QTableView *>("galleryView");
        GalleryListModel &rows = w.galleryList();
        QCOMPARE(rows.rowCount(), 3);
        int cats = 0;
        while (cats < 2 && rows.title(cats) != QStringLiteral("猫咪日常"))
            ++cats;
        QCOMPARE(rows.title(cats), QStringLiteral("猫咪日常"));
        auto doubleClick = [&](int row) {
            const QRect cell = list->visualRect(rows.index(row, GalleryListModel::Title));
            ::doubleClick(list->viewport(), cell.center());
        };

        // Never downloaded: the preview says so.
        doubleClick(cats);
        PreviewWindow *preview = w.previews().find(QStringLiteral("猫咪日常"));
        QVERIFY(preview);
        QCOMPARE(preview->windowTitle(), QStringLiteral("猫咪日常"));
        QVERIFY(!preview->isModal());
        QTRY_VERIFY(!preview->isLoading());
        auto *message = preview->findChild<QLabel *>("previewMessage");
        QVERIFY(message->isVisible());
        QVERIFY2(message->text().contains(QStringLiteral("还没有下载过")), qPrintable(message->text()));

        // Downloading fills it in as the pictures land.
        // A new window opens centred over the one that opened it.
        QVERIFY(centredOver(preview, &w));
        downloadIntoOpenPreview(w, preview);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(message->isHidden());
        // Once the record holds the run's pictures, the previews keep none of them.
        QTRY_COMPARE(w.previews().endingsHeld(), qsizetype(0));

        // Asked for again, the same window comes back to the front, unminimised.
        preview->showMinimized();
        QTRY_VERIFY(preview->isMinimized());
        doubleClick(cats);
        QCOMPARE(w.previews().find(QStringLiteral("猫咪日常")), preview);
        QCOMPARE(previewWindows().size(), 1);
        QTRY_VERIFY(!preview->isMinimized());
        QTRY_VERIFY(preview->isActiveWindow());

        // Enter on another row opens that gallery's; the menu offers 预览 first.
        const int other = (cats + 1) % 3;
        w.activateWindow();
        QTRY_VERIFY(w.isActiveWindow());
        list->setFocus();
        list->setCurrentIndex(rows.index(other, GalleryListModel::Title));
        QTest::keyClick(list, Qt::Key_Return);
        QVERIFY(w.previews().find(rows.title(other)));
        QCOMPARE(previewWindows().size(), 2);
        // Opened after the run, it shows the gallery from the record alone.
        ThumbnailModel &later = w.previews().find(rows.title(other))->thumbnails();
        QTRY_VERIFY_WITH_TIMEOUT(later.rowCount() == 2 && noneDecoding(later), 10000);
        for (int r = 0; r < 2; ++r)
            QCOMPARE(later.shown(r), Shown::Thumbnail);

        const int third = (cats + 2) % 3;
        list->setCurrentIndex(rows.index(third, GalleryListModel::Title));
        QCOMPARE(chooseFirstInMenuOf(list), QStringLiteral("预览"));
        QTRY_VERIFY(w.previews().find(rows.title(third)));
        QCOMPARE(previewWindows().size(), 3);
    }
};

QTEST_MAIN(TestPreview)
#include "tst_preview.moc"
