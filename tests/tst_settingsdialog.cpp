#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "app/mainwindow.h"
#include "app/settingsdialog.h"
#include "catalogue/catalogue.h"
#include "platform/workerpool.h"
#include "settings/downloadsettingsstore.h"
#include "tests/support/testfiles.h"

namespace {

const QByteArray kFile = "; Pelix settings, by hand\n"
                         "[download]\n"
                         "; a slow line\n"
                         "maxTransfers=4\n"
                         "record=false\n"
                         "colour=blue\n"
                         "header=Accept: image/*\n"
                         "header=DNT: 1\n"
                         "proxy=http://proxy.lan:3128\n"
                         "\n"
                         "; the album pages want their Referer\n"
                         "[host:img.example.com]\n"
                         "referer=https://www.example.com/\n"
                         "cookieFile=~/example-cookies.txt\n"
                         "\n"
                         "[host:*.cdn.example]\n"
                         "maxPerHost=2\n"
                         "\n"
                         "[window]\n"
                         "width=800\n";

QString textOf(QWidget *w) {
    if (auto *edit = qobject_cast<QLineEdit *>(w))
        return edit->text();
    if (auto *combo = qobject_cast<QComboBox *>(w))
        return combo->currentText();
    if (auto *lines = qobject_cast<QPlainTextEdit *>(w))
        return lines->toPlainText();
    return QStringLiteral("(not a text field)");
}

void typeInto(QWidget *w, const QString &text) {
    if (auto *combo = qobject_cast<QComboBox *>(w))
        w = combo->lineEdit();
    w->setFocus();
    if (auto *edit = qobject_cast<QLineEdit *>(w))
        edit->selectAll();
    else if (auto *lines = qobject_cast<QPlainTextEdit *>(w))
        lines->selectAll();
    QTest::keyClick(w, Qt::Key_Delete);
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(w, Qt::Key_Return);
        QTest::keyClicks(w, lines[i]);
    }
}

// The dialog on screen, active, so that keys and shortcuts reach it.
void showActive(QDialog &dialog) {
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
}

} // namespace

class TestSettingsDialog : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;

    QString file() const { return downloadSettingsFile(); }
    void writeSettings(const QByteArray &text = kFile) {
        QVERIFY(QDir().mkpath(QFileInfo(file()).path()));
        QVERIFY(writeFile(file(), text));
    }
    template <typename T = QWidget> static T *child(const QDialog &dialog, const QString &name) {
        T *w = dialog.findChild<T *>(name);
        if (!w)
            qFatal("no %s in the dialog", qPrintable(name));
        return w;
    }

private slots:
    void initTestCase() { keepUserFilesIn(m_config.path()); }

    // What the file says is in the fields, each with its limits and default; keys the dialog does
    // not show are not in them.
    void valuesAndLimitsShown() {
        writeSettings();
        SettingsDialog dialog;
        QCOMPARE(dialog.file(), file());
        QCOMPARE(child<QLineEdit>(dialog, "maxTransfers")->text(), "4");
        QCOMPARE(child<QLabel>(dialog, "maxTransfersHint")->text(), "1–64，默认 8");
        QCOMPARE(child<QLineEdit>(dialog, "retries")->text(), "");
        QCOMPARE(child<QLineEdit>(dialog, "retries")->placeholderText(), "2");
        QCOMPARE(child<QLabel>(dialog, "retriesHint")->text(), "0–10，默认 2");
        QCOMPARE(child<QLabel>(dialog, "maxKiBPerSecondHint")->text(), "0–1048576，0 为不限，默认 0");
        QVERIFY(!child<QCheckBox>(dialog, "record")->isChecked());
        QVERIFY(!child<QCheckBox>(dialog, "reuseSaved")->isChecked());
        QCOMPARE(textOf(child(dialog, "header")), "Accept: image/*\nDNT: 1");
        QCOMPARE(textOf(child(dialog, "referer")), "");
        QCOMPARE(child<QLineEdit>(dialog, "proxy")->text(), "http://proxy.lan:3128");
        QCOMPARE(dialog.findChild<QLineEdit *>("colour"), nullptr);
        auto *hosts = child<QListWidget>(dialog, "hostList");
        QCOMPARE(hosts->count(), 2);
        QCOMPARE(hosts->item(0)->text(), "img.example.com");
        QCOMPARE(hosts->item(1)->text(), "*.cdn.example");
        QCOMPARE(textOf(child(dialog, "host.referer")), "https://www.example.com/");
        QCOMPARE(textOf(child(dialog, "host.cookieFile")), "~/example-cookies.txt");
        QCOMPARE(textOf(child(dialog, "host.maxPerHost")), "");
        QCOMPARE(child<QLineEdit>(dialog, "host.maxPerHost")->placeholderText(), "同其他页");
        hosts->setCurrentRow(1);
        QCOMPARE(textOf(child(dialog, "host.name")), "*.cdn.example");
        QCOMPARE(textOf(child(dialog, "host.maxPerHost")), "2");
        QCOMPARE(textOf(child(dialog, "host.referer")), "");
        QStringList tabs;
        auto *pages = child<QTabWidget>(dialog, "settingsTabs");
        for (int i = 0; i < pages->count(); ++i)
            tabs << pages->tabText(i);
        QCOMPARE(tabs, (QStringList{"下载(&D)", "请求(&Q)", "网络(&N)", "主机规则(&H)"}));
    }

    // A value the reader would not take is refused when 确定 (Enter) is pressed: the dialog stays,
    // says which value and what it should be, puts the cursor in it, and writes nothing.
    void wrongValueRefused_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("hostRow"); // the host rule to edit, -1 for none
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("problem");
        QTest::newRow("out of range") << "maxTransfers" << -1 << "0"
                                      << "maxTransfers=0 无效（应为 1 到 64 之间的整数）";
        QTest::newRow("not a number") << "delayMilliseconds" << -1 << "soon"
                                      << "delayMilliseconds=soon 无效（应为 0 到 600000 之间的整数）";
        QTest::newRow("proxy without a scheme")
            << "proxy" << -1 << "proxy.lan:3128"
            << "proxy=proxy.lan:3128 无效（应为 http://、https://、socks5:// 或 socks5h:// 开头的代理地址）";
        QTest::newRow("relative cookie file")
            << "cookieFile" << -1 << "cookies.txt"
            << "cookieFile=cookies.txt 无效（应为以 / 或 ~/ 开头的完整路径）";
        QTest::newRow("header without a colon") << "header" << -1 << "Accept image/*"
                                                << "header=Accept image/* 无效（应为“名称: 值”）";
        QTest::newRow("referer of another kind")
            << "referer" << -1 << "ftp://x"
            << "referer=ftp://x 无效（应为 origin、none 或 http(s) 地址）";
        QTest::newRow("host name") << "host.name" << 1 << "cdn example"
                                   << "[host:cdn example] 无效（应为主机名、*.域名或 IP 地址，可带 :端口）";
        QTest::newRow("host name taken") << "host.name" << 1 << "IMG.example.com"
                                         << "[host:IMG.example.com] 与前面的主机规则重复";
        QTest::newRow("host limit") << "host.maxPerHost" << 0 << "65"
                                    << "[host:img.example.com] maxPerHost=65 无效（应为 1 到 64 之间的整数）";
    }
    void wrongValueRefused() {
        QFETCH(QString, field);
        QFETCH(int, hostRow);
        QFETCH(QString, value);
        QFETCH(QString, problem);
        writeSettings();
        SettingsDialog dialog;
        showActive(dialog);
        auto *pages = child<QTabWidget>(dialog, "settingsTabs");
        QWidget *input = child(dialog, field);
        for (int i = 0; i < pages->count(); ++i)
            if (pages->widget(i)->isAncestorOf(input))
                pages->setCurrentIndex(i);
        if (hostRow >= 0)
            child<QListWidget>(dialog, "hostList")->setCurrentRow(hostRow);
        typeInto(input, value);
        // Away to another page first: the problem brings the field back.
        pages->setCurrentIndex(pages->currentIndex() == 0 ? 1 : 0);
        QTest::keyClick(child(dialog, "okButton"), Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(child<QLabel>(dialog, "settingsProblem")->text(), problem);
        QVERIFY(pages->currentWidget()->isAncestorOf(input));
        QWidget *focused = dialog.focusWidget();
        QVERIFY2(focused == input || input->isAncestorOf(focused), qPrintable(focused->objectName()));
        QCOMPARE(readFile(file()), kFile);
    }

    // Saved: only the values shown change in the file; comments, keys and groups Pelix does not
    // know stay where they were; a rule removed takes its group along, a new one comes at the end.
    // The next download reads it.
    void savedKeepingComments() {
        writeSettings();
        SettingsDialog dialog;
        showActive(dialog);
        typeInto(child(dialog, "maxTransfers"), "6");
        typeInto(child(dialog, "maxKiBPerSecond"), "512");
        child<QCheckBox>(dialog, "record")->setChecked(true);
        typeInto(child(dialog, "header"), "Accept: image/webp\nDNT: 1");
        auto *hosts = child<QListWidget>(dialog, "hostList");
        hosts->setCurrentRow(1);
        QTest::mouseClick(child(dialog, "removeHostButton"), Qt::LeftButton);
        QCOMPARE(hosts->count(), 1);
        QTest::mouseClick(child(dialog, "addHostButton"), Qt::LeftButton);
        QCOMPARE(dialog.focusWidget(), child(dialog, "host.name"));
        QTest::keyClicks(child(dialog, "host.name"), "pics.example.org");
        QCOMPARE(hosts->item(1)->text(), "pics.example.org");
        typeInto(child(dialog, "host.referer"), "none");
        typeInto(child(dialog, "host.delayMilliseconds"), "800");
        hosts->setCurrentRow(0);
        typeInto(child(dialog, "host.maxPerHost"), "2");
        QTest::keyClick(child(dialog, "host.maxPerHost"), Qt::Key_Return); // Enter = 确定
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(QString::fromUtf8(readFile(file())),
                 QString::fromUtf8("; Pelix settings, by hand\n"
                                   "[download]\n"
                                   "; a slow line\n"
                                   "maxTransfers=6\n"
                                   "record=true\n"
                                   "colour=blue\n"
                                   "header=Accept: image/webp\n"
                                   "header=DNT: 1\n"
                                   "proxy=http://proxy.lan:3128\n"
                                   "maxKiBPerSecond=512\n"
                                   "\n"
                                   "; the album pages want their Referer\n"
                                   "[host:img.example.com]\n"
                                   "referer=https://www.example.com/\n"
                                   "cookieFile=~/example-cookies.txt\n"
                                   "maxPerHost=2\n"
                                   "\n"
                                   "[window]\n"
                                   "width=800\n"
                                   "\n"
                                   "[host:pics.example.org]\n"
                                   "referer=none\n"
                                   "delayMilliseconds=800\n"));
        const LoadedDownloadSettings next = loadDownloadSettingsFile();
        QCOMPARE(next.problems, QStringList{file() + "：未知的设置 colour=blue，已忽略"});
        QCOMPARE(next.settings.maxTransfers, 6);
        QCOMPARE(next.settings.maxKiBPerSecond, 512);
        QCOMPARE(next.settings.hostRules.size(), size_t(2));
        QCOMPARE(next.settings.hostRules[1].pattern, "pics.example.org");
        QCOMPARE(next.settings.hostRules[1].delay, std::optional(std::chrono::milliseconds(800)));
    }

    // Pages taller than the screen (a large font here, as at a large scale factor) scroll, and the
    // dialog stays within the screen with 确定 and 取消 in reach.
    void fitsTheScreen() {
        writeSettings();
        QWidget window;
        QFont large = window.font();
        large.setPixelSize(40);
        window.setFont(large);
        SettingsDialog dialog(&window);
        showActive(dialog);
        const QRect screen = dialog.screen()->availableGeometry();
        QVERIFY2(dialog.height() <= screen.height() && dialog.width() <= screen.width(),
                 qPrintable(QStringLiteral("%1x%2 on %3x%4")
                                .arg(QString::number(dialog.width()), QString::number(dialog.height()),
                                     QString::number(screen.width()), QString::number(screen.height()))));
        for (const char *name : {"okButton", "cancelButton"}) {
            auto *button = child<QPushButton>(dialog, name);
            QVERIFY(dialog.rect().contains(QRect(button->mapTo(&dialog, QPoint()), button->size())));
        }
        auto *page = qobject_cast<QScrollArea *>(child<QTabWidget>(dialog, "settingsTabs")->widget(0));
        QVERIFY(page);
        QVERIFY(page->verticalScrollBar()->maximum() > 0);
    }

    // Esc is 取消: nothing written. Alt and a letter reach a page and a field.
    void keyboard() {
        writeSettings();
        SettingsDialog dialog;
        showActive(dialog);
        auto *pages = child<QTabWidget>(dialog, "settingsTabs");
        QTest::keyClick(&dialog, Qt::Key_H, Qt::AltModifier);
        QCOMPARE(pages->currentIndex(), 3);
        QTest::keyClick(&dialog, Qt::Key_D, Qt::AltModifier);
        QCOMPARE(pages->currentIndex(), 0);
        QTest::keyClick(&dialog, Qt::Key_R, Qt::AltModifier);
        QCOMPARE(dialog.focusWidget(), child(dialog, "retries"));
        QTest::keyClicks(dialog.focusWidget(), "5");
        // Tab goes on to the next field of the page.
        QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
        QCOMPARE(dialog.focusWidget(), child(dialog, "maxPictureMegabytes"));
        QTest::keyClick(dialog.focusWidget(), Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(readFile(file()), kFile);
    }

    // 设置 is the menu's fourth item; the dialog it opens has the window's font and edits the
    // user's file.
    void openedFromTheMenu() {
        writeSettings();
        Catalogue db(fixture("catalogue-edge.mdb"));
        WorkerPool pool; // after the catalogue: waits for the workers still reading it
        MainWindow w(pool, db);
        w.show();
        QStringList menu;
        for (QAction *a : w.menuBar()->actions())
            menu << a->text();
        QCOMPARE(menu, (QStringList{"网站首页", "清理缓存", "打开目录", "设置", "下载记录"}));
        w.menuBar()->actions().at(3)->trigger();
        SettingsDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = w.findChild<SettingsDialog *>()) && dialog->isVisible());
        QVERIFY(dialog->isModal());
        QCOMPARE(dialog->font(), w.font());
        QCOMPARE(dialog->file(), file());
        dialog->reject();
        QTRY_VERIFY(!w.findChild<SettingsDialog *>()); // gone once closed
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
