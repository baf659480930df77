/*
 * Drives the settings dialog through its widgets, found by object name, and compares what it shows
 * and saves with a real settings file on disk. A typical test writes that file, builds a dialog,
 * which loads it while being constructed, then types, clicks or presses keys, and finally checks
 * the fields, the dialog's result or the bytes of the file. Tests that send keys first make the
 * dialog the active window, since focus and shortcuts depend on it. The file's path is shared by
 * all tests, so each one writes its own starting text before it builds a dialog.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/mainwindow.h"
#include "app/settingsdialog.h"
#include "catalogue/catalogue.h"
#include "platform/workerpool.h"
#include "settings/downloadsettingsstore.h"
#include "tests/support/testfiles.h"

namespace {

// The starting text of most tests. It mixes keys the dialog shows with colour and [window], which
// it does not, and has a repeated header key, comments and two host rules, so a save that disturbs
// any of them shows up. Other tests edit or compare this text literally, so changing a line here
// means changing their expectations too.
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

// Gives the text as the user sees it. For a spin box that includes the words shown in place of an
// unset value, which value() would give only as a number.
QString textOf(QWidget *w) {
    if (auto *spin = qobject_cast<QSpinBox *>(w))
        return spin->text();
    if (auto *edit = qobject_cast<QLineEdit *>(w))
        return edit->text();
    if (auto *combo = qobject_cast<QComboBox *>(w))
        return combo->currentText();
    if (auto *lines = qobject_cast<QPlainTextEdit *>(w))
        return lines->toPlainText();
    // Not an empty string, so that a widget of an unexpected kind fails a comparison with ""
    // instead of passing it.
    return QStringLiteral("(not a text field)");
}

// Replaces the whole content of a field with real key events, so the dialog's own signals and
// validators run as they do for a user. The field must be on the page shown, as a hidden widget
// cannot take focus.
void typeInto(QWidget *w, const QString &text) {
    // An editable combo box takes its text in an inner line edit, so keys and selection go there.
    // One that is not editable has no line edit and cannot be used here.
    if (auto *combo = qobject_cast<QComboBox *>(w))
        w = combo->lineEdit();
    w->setFocus();
    if (auto *spin = qobject_cast<QAbstractSpinBox *>(w))
        spin->selectAll();
    else if (auto *edit = qobject_cast<QLineEdit *>(w))
        edit->selectAll();
    else if (auto *lines = qobject_cast<QPlainTextEdit *>(w))
        lines->selectAll();
    // With everything selected, one Delete empties the field, so an empty text clears it.
    QTest::keyClick(w, Qt::Key_Delete);
    // Line breaks are sent as Return between the parts: "a\nb" is typed as a, Return, b. Only a
    // multi-line field may be given such a text, since in a single-line one Return would go on to
    // press the dialog's default button.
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

// The temporary folder lives as long as this object, so it outlasts every dialog and window the
// tests create.
class TestSettingsDialog : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;

    QString file() const { return downloadSettingsFile(); }
    // Creates the folder first, as the settings path may lie in one that does not exist yet.
    // Whatever an earlier test saved is replaced.
    void writeSettings(const QByteArray &text = kFile) {
        QVERIFY(QDir().mkpath(QFileInfo(file()).path()));
        QVERIFY(writeFile(file(), text));
    }
    // Looks through all descendants for both type and name. A missing widget ends the whole run
    // with its name in the message, so callers use the result without a null check; a test that
    // expects a widget to be absent has to call findChild itself.
    template <typename T = QWidget> static T *child(const QDialog &dialog, const QString &name) {
        T *w = dialog.findChild<T *>(name);
        if (!w)
            qFatal("no %s in the dialog", qPrintable(name));
        return w;
    }

private slots:
    // Qt Test calls this once before the first test function, so it comes ahead of any settings
    // being written or read.
    void initTestCase() { keepUserFilesIn(m_config.path()); }

    // What the file says is in the fields, each with its limits and default; keys the dialog does
    // not show are not in them.
    void valuesAndLimitsShown() {
        writeSettings();
        // The dialog is never shown in this test: its fields must be filled as soon as it is
        // constructed.
        SettingsDialog dialog;
        QCOMPARE(dialog.file(), file());
        // Numbers in spin boxes of their ranges, one step below the range for a value left unset.
        auto *transfers = child<QSpinBox>(dialog, "maxTransfers");
        QCOMPARE(transfers->value(), 4);
        QCOMPARE(transfers->maximum(), 64);
        QCOMPARE(child<QLabel>(dialog, "maxTransfersHint")->text(), "1–64，默认 8");
        // retries is not in the file. Its range is 0 to 10, so the spin box goes down to -1, and
        // that extra step stands for "unset" and is shown as the default, 2.
        auto *retries = child<QSpinBox>(dialog, "retries");
        QCOMPARE(retries->value(), retries->minimum());
        QCOMPARE(retries->text(), "默认 2");
        QCOMPARE(retries->minimum() + 1, 0);
        QCOMPARE(child<QLabel>(dialog, "retriesHint")->text(), "0–10，默认 2");
        QCOMPARE(child<QLabel>(dialog, "maxKiBPerSecondHint")->text(), "0–1048576，0 为不限，默认 0");
        // record is false in the file, while reuseSaved is not in it at all, so the second check
        // is about the default.
        QVERIFY(!child<QCheckBox>(dialog, "record")->isChecked());
        QVERIFY(!child<QCheckBox>(dialog, "reuseSaved")->isChecked());
        // Each header line of the file becomes one line of the field, in the file's order.
        QCOMPARE(textOf(child(dialog, "header")), "Accept: image/*\nDNT: 1");
        QCOMPARE(textOf(child(dialog, "referer")), "");
        QCOMPARE(child<QLineEdit>(dialog, "proxy")->text(), "http://proxy.lan:3128");
        QCOMPARE(dialog.findChild<QLineEdit *>("colour"), nullptr);
        auto *hosts = child<QListWidget>(dialog, "hostList");
        QCOMPARE(hosts->count(), 2);
        QCOMPARE(hosts->item(0)->text(), "img.example.com");
        QCOMPARE(hosts->item(1)->text(), "*.cdn.example");
        // No row has been selected yet, so these checks also require the first rule to be current
        // from the start. An unset limit of a host rule shows that it follows the other pages, not
        // a default number.
        QCOMPARE(textOf(child(dialog, "host.referer")), "https://www.example.com/");
        QCOMPARE(textOf(child(dialog, "host.cookieFile")), "~/example-cookies.txt");
        QCOMPARE(textOf(child(dialog, "host.maxPerHost")), "同其他页");
        QCOMPARE(child<QLineEdit>(dialog, "host.userAgent")->placeholderText(), "同其他页");
        // The host's name has nothing to leave to the other pages.
        QCOMPARE(child<QLineEdit>(dialog, "host.name")->placeholderText(), "如 img.example.com");
        // The host fields are shared by all rules and reloaded when the row changes. The empty
        // referer below shows that nothing of the first rule is left behind.
        hosts->setCurrentRow(1);
        QCOMPARE(textOf(child(dialog, "host.name")), "*.cdn.example");
        QCOMPARE(child<QSpinBox>(dialog, "host.maxPerHost")->value(), 2);
        QCOMPARE(textOf(child(dialog, "host.referer")), "");
        QStringList tabs;
        auto *pages = child<QTabWidget>(dialog, "settingsTabs");
        for (int i = 0; i < pages->count(); ++i)
            tabs << pages->tabText(i);
        // The order matters beyond this test: keyboard() expects Alt+H to lead to index 3 and
        // Alt+D to index 0.
        QCOMPARE(tabs, (QStringList{"下载(&D)", "请求(&Q)", "网络(&N)", "主机规则(&H)"}));
    }

    // A value the reader would not take is refused when 确定 (Enter) is pressed: the dialog stays,
    // names the field by its label with the value and what it should be, shows its page, puts the
    // cursor in it and marks it, and writes nothing. A number out of its range can only come from
    // the file, written by hand: the spin box keeps it, unchanged, until it is set.
    void wrongValueRefused_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("hostRow");   // the host rule to edit, -1 for none
        QTest::addColumn<QString>("typed"); // empty: nothing typed, the file holds the value
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("problem");
        // Each variant is made by replacing exact text of kFile. If that text is not found,
        // replace() changes nothing and the row would run on a valid file, so keep the two in
        // step.
        QByteArray outOfRange = kFile, notANumber = kFile, hostLimit = kFile;
        outOfRange.replace("maxTransfers=4", "maxTransfers=0");
        // Placed after record so that the new key falls inside the [download] group.
        notANumber.replace("record=false\n", "record=false\ndelayMilliseconds=soon\n");
        // The limit goes into the first host rule's group; 65 is one above the highest value
        // allowed.
        hostLimit.replace("cookieFile=~/example-cookies.txt\n",
                          "cookieFile=~/example-cookies.txt\nmaxPerHost=65\n");
        QTest::newRow("out of range") << "maxTransfers" << -1 << "" << outOfRange
                                      << "同时下载的图片数：0 无效（应为 1 到 64 之间的整数）";
        QTest::newRow("not a number")
            << "delayMilliseconds" << -1 << "" << notANumber
            << "同一网站两次请求间隔（毫秒）：soon 无效（应为 0 到 600000 之间的整数）";
        QTest::newRow("proxy without a scheme")
            << "proxy" << -1 << "proxy.lan:3128" << kFile
            << "代理服务器：proxy.lan:3128 无效（应为 http://、https://、socks5:// 或 socks5h:// "
               "开头的代理地址）";
        QTest::newRow("relative cookie file")
            << "cookieFile" << -1 << "cookies.txt" << kFile
            << "Cookie 文件：cookies.txt 无效（应为以 / 或 ~/ 开头的完整路径）";
        QTest::newRow("header without a colon") << "header" << -1 << "Accept image/*" << kFile
                                                << "附加请求头：Accept image/* 无效（应为“名称: 值”）";
        QTest::newRow("referer of another kind")
            << "referer" << -1 << "ftp://x" << kFile
            << "Referer：ftp://x 无效（应为 origin、none 或 http(s) 地址）";
        QTest::newRow("host name") << "host.name" << 1 << "cdn example" << kFile
                                   << "主机：cdn example 无效（应为主机名、*.域名或 IP 地址，可带 :端口）";
        // Differs from the first rule's name only in case, so host names must be compared without
        // regard to it. The message still gives the name as typed.
        QTest::newRow("host name taken")
            << "host.name" << 1 << "IMG.example.com" << kFile << "主机：IMG.example.com 与前面的主机规则重复";
        // The label in this message includes the rule's name, because the field alone would not
        // tell which rule is meant.
        QTest::newRow("host limit")
            << "host.maxPerHost" << 0 << "" << hostLimit
            << "主机规则 img.example.com 的同时下载：65 无效（应为 1 到 64 之间的整数）";
    }
    void wrongValueRefused() {
        QFETCH(QString, field);
        QFETCH(int, hostRow);
        QFETCH(QString, typed);
        // This local variable hides the member function of the same name, which is why the last
        // check calls this->file().
        QFETCH(QByteArray, file);
        QFETCH(QString, problem);
        writeSettings(file);
        SettingsDialog dialog;
        showActive(dialog);
        auto *pages = child<QTabWidget>(dialog, "settingsTabs");
        QWidget *input = child(dialog, field);
        // Rows with nothing typed go straight to 确定, so for them the dialog has to find both the
        // page and the host rule by itself.
        if (!typed.isEmpty()) {
            // Brings up the page that holds the field, so that it can take the focus and the keys.
            for (int i = 0; i < pages->count(); ++i)
                if (pages->widget(i)->isAncestorOf(input))
                    pages->setCurrentIndex(i);
            // The rule is selected before typing, since the host fields write to the current rule.
            if (hostRow >= 0)
                child<QListWidget>(dialog, "hostList")->setCurrentRow(hostRow);
            typeInto(input, typed);
        }
        // Away to another page first: the problem brings the field back.
        pages->setCurrentIndex(pages->currentIndex() == 0 ? 1 : 0);
        QTest::keyClick(child(dialog, "okButton"), Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        // Rejected is also a dialog's result before it has been closed, so this only shows that it
        // was not accepted. That it is still open is shown by the check above.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(child<QLabel>(dialog, "settingsProblem")->text(), problem);
        QVERIFY(pages->currentWidget()->isAncestorOf(input));
        if (hostRow >= 0)
            QCOMPARE(child<QListWidget>(dialog, "hostList")->currentRow(), hostRow);
        // A compound field such as a spin box may give the focus to a widget inside it, so a
        // descendant counts as the field too.
        QWidget *focused = dialog.focusWidget();
        QVERIFY2(focused == input || input->isAncestorOf(focused), qPrintable(focused->objectName()));
        QVERIFY(input->property("problem").toBool());
        // The mark must be visible as well as recorded: the field's background has to differ from
        // the dialog's usual one.
        QVERIFY(input->palette().color(QPalette::Base) != dialog.palette().color(QPalette::Base));
        QCOMPARE(readFile(this->file()), file);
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
        // The remove button acts on the current row, here *.cdn.example.
        hosts->setCurrentRow(1);
        QTest::mouseClick(child(dialog, "removeHostButton"), Qt::LeftButton);
        QCOMPARE(hosts->count(), 1);
        QTest::mouseClick(child(dialog, "addHostButton"), Qt::LeftButton);
        // Adding a rule must leave the cursor in its empty name field, so the name is typed next
        // without selecting or focusing anything. The list entry then follows the typing.
        QCOMPARE(dialog.focusWidget(), child(dialog, "host.name"));
        QTest::keyClicks(child(dialog, "host.name"), "pics.example.org");
        QCOMPARE(hosts->item(1)->text(), "pics.example.org");
        typeInto(child(dialog, "host.referer"), "none");
        typeInto(child(dialog, "host.delayMilliseconds"), "800");
        // Leaves the new rule before saving, so its values must be kept when the row changes and
        // not only when the dialog closes.
        hosts->setCurrentRow(0);
        typeInto(child(dialog, "host.maxPerHost"), "2");
        QTest::keyClick(child(dialog, "host.maxPerHost"), Qt::Key_Return); // Enter = 确定
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        // Compared as text so that a failure prints readably. Keys new to a group, maxKiBPerSecond
        // and the first host's maxPerHost, go after its last key and ahead of the blank line;
        // values left unset, such as retries, are not written.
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
        // Reads the saved file back through the loader. Of the things the dialog does not know,
        // colour is reported as a problem, but the [window] group is not.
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
        // This window is never shown. It is there as the parent from which the dialog gets its
        // large font.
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
        // A button partly outside the dialog fails too: its whole rectangle, moved into the
        // dialog's coordinates, must lie within.
        for (const char *name : {"okButton", "cancelButton"}) {
            auto *button = child<QPushButton>(dialog, name);
            QVERIFY(dialog.rect().contains(QRect(button->mapTo(&dialog, QPoint()), button->size())));
        }
        auto *page = qobject_cast<QScrollArea *>(child<QTabWidget>(dialog, "settingsTabs")->widget(0));
        QVERIFY(page);
        // Makes sure the page really is taller than its view; otherwise the scrolling checks below
        // would prove nothing.
        QVERIFY(page->verticalScrollBar()->maximum() > 0);
        // Alt and a letter take the keyboard to a field below the part shown, and scroll it in.
        const auto inView = [&](const char *name) { // from top to bottom; it may be wider
            // Positions are measured from the top of the visible part, so a field scrolled off
            // above has a negative top. With a view 600 high, a field 60 high at 560 ends at 620
            // and is not in view.
            QWidget *field = child(dialog, name);
            const int top = field->mapTo(page->viewport(), QPoint()).y();
            return top >= 0 && top + field->height() <= page->viewport()->height();
        };
        QVERIFY(!inView("thumbnails"));
        QTest::keyClick(&dialog, Qt::Key_7, Qt::AltModifier);
        QCOMPARE(dialog.focusWidget(), child(dialog, "thumbnails"));
        // Retried for a while, since the scrolling may follow the key event a little later.
        QTRY_VERIFY(inView("thumbnails"));
        QTest::keyClick(&dialog, Qt::Key_T, Qt::AltModifier);
        QTRY_VERIFY(inView("maxTransfers"));
    }

    // Each access key (Alt and a letter or digit) belongs to one tab, field or button alone.
    void accessKeysUnique() {
        writeSettings();
        SettingsDialog dialog;
        QStringList texts;
        // A label's access key moves the focus only if the label has a buddy, so other labels are
        // left out.
        for (QLabel *label : dialog.findChildren<QLabel *>())
            if (label->buddy())
                texts << label->text();
        for (QAbstractButton *button : dialog.findChildren<QAbstractButton *>())
            texts << button->text();
        auto *pages = child<QTabWidget>(dialog, "settingsTabs");
        for (int i = 0; i < pages->count(); ++i)
            texts << pages->tabText(i);
        QHash<QChar, QStringList> owners;
        static const QRegularExpression key(QStringLiteral("&([^&])"));
        // Collects the texts under each key in upper case, as Alt does not tell d from D. For
        // example, "下载(&D)" is filed under D.
        for (const QString &text : texts)
            for (const QRegularExpressionMatch &m : key.globalMatch(text))
                owners[m.captured(1).at(0).toUpper()] << text;
        // Without this the loop below would pass on an empty table, for instance if the labels
        // lost their buddies.
        QVERIFY(owners.size() > 30);
        for (auto it = owners.cbegin(); it != owners.cend(); ++it)
            QVERIFY2(it->size() == 1, qPrintable(it->join(QStringLiteral(" / "))));
    }

    // Each file field has 浏览…; the file chosen there goes into the field.
    void browseChoosesAFile_data() {
        QTest::addColumn<QString>("field");
        QTest::newRow("cookieFile") << "cookieFile";
        QTest::newRow("caFile") << "caFile";
        QTest::newRow("host.cookieFile") << "host.cookieFile";
    }
    void browseChoosesAFile() {
        QFETCH(QString, field);
        writeSettings();
        // The file has to exist before it can be chosen as one to open.
        const QString chosen = m_config.filePath("chosen.txt");
        QVERIFY(writeFile(chosen));
        SettingsDialog dialog;
        showActive(dialog);
        // The click must return while the chooser is still open. If the dialog waited for an
        // answer here, the lines that give one would never be reached.
        child<QToolButton>(dialog, field + "Browse")->click();
        QFileDialog *chooser = nullptr;
        QTRY_VERIFY((chooser = dialog.findChild<QFileDialog *>("fileChooser")) && chooser->isVisible());
        chooser->selectFile(chosen);
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // chooser's own version still runs.
        static_cast<QDialog *>(chooser)->accept();
        QTRY_COMPARE(child<QLineEdit>(dialog, field)->text(), chosen);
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
        QVERIFY(child(dialog, "retries")->isAncestorOf(dialog.focusWidget()) ||
                dialog.focusWidget() == child(dialog, "retries"));
        // Leaves an unsaved change behind, so that the unchanged file at the end shows Esc
        // discarding something.
        QTest::keyClicks(dialog.focusWidget(), "5");
        // Tab goes on to the next field of the page.
        QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
        QVERIFY(child(dialog, "maxPictureMegabytes")->isAncestorOf(dialog.focusWidget()) ||
                dialog.focusWidget() == child(dialog, "maxPictureMegabytes"));
        // Sent to the field and not to the dialog, so the field must let Esc through.
        QTest::keyClick(dialog.focusWidget(), Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(readFile(file()), kFile);
    }

    // 设置 is the menu's fourth item; the dialog it opens has the window's font and edits the
    // user's file.
    void openedFromTheMenu() {
        writeSettings();
        // The pool and the catalogue are declared before the window, so they are destroyed after
        // it.
        WorkerPool pool;
        const auto db = std::make_shared<const Catalogue>(fixture("catalogue-edge.mdb"));
        MainWindow w(pool, db);
        w.show();
        QStringList menu;
        for (QAction *a : w.menuBar()->actions())
            menu << a->text();
        // Also fixes the position used on the next line: 设置 is at index 3.
        QCOMPARE(menu, (QStringList{"网站首页", "清理缓存", "打开目录", "设置", "下载记录"}));
        w.menuBar()->actions().at(3)->trigger();
        SettingsDialog *dialog = nullptr;
        // Opening the dialog must not block trigger(), although it is modal; the test goes on
        // while it is open.
        QTRY_VERIFY((dialog = w.findChild<SettingsDialog *>()) && dialog->isVisible());
        QVERIFY(dialog->isModal());
        QCOMPARE(dialog->font(), w.font());
        QCOMPARE(dialog->file(), file());
        dialog->reject();
        // Closing must delete the dialog and not just hide it. Deletion may wait for the event
        // loop, hence the retry.
        QTRY_VERIFY(!w.findChild<SettingsDialog *>()); // gone once closed
    }
};

// Widgets need a QApplication, which this main creates. The moc file is included below because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
