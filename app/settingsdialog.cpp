/*
 * Edits the settings file through a form of four tabs. The constructor reads the file into m_form,
 * builds the pages and has showForm fill the fields. Accepting goes the other way: takeForm
 * collects the fields into m_form, formProblems checks it, and only a form without problems is
 * saved and closes the dialog. Fields are looked up by settings key in m_fields, or in
 * m_hostFields for host rules. All host rules share that one set of fields, so the rule named by
 * m_shownHost must be taken back before another is shown.
 */
#include "app/settingsdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/settingspinbox.h"

#include "settings/downloadsettingsstore.h"
#include "settings/inidocument.h"
#include "settings/settingchecks.h"

namespace {

// The main window's colours: its dark top panel and the silver of its notes.
const QColor bandColour(67, 78, 84);
const QColor silver(192, 192, 192);
const QColor problemColour(176, 0, 32);
const QColor markColour(255, 224, 224);

// Stands beside the settings keys in m_hostFields, but its text is kept in the host's `name`, not
// among its `values`.
const QString nameKey = QStringLiteral("name");

// The default a field shows greyed when it is empty.
QString defaultText(const QString &key) {
    // A default-constructed DownloadSettings supplies most answers, so the greyed texts follow its
    // defaults. The literals 200, 600 and origin do not, and have to be changed by hand.
    const DownloadSettings d;
    if (key == u"maxTransfers")
        return QString::number(d.maxTransfers);
    if (key == u"maxPerHost")
        return QString::number(d.maxPerHost);
    // The count is divided down to whole seconds: 30000 shows as 30, and 1500 would show as 1.
    if (key == u"connectTimeoutSeconds")
        return QString::number(d.connectTimeout.count() / 1000);
    if (key == u"stallSeconds")
        return QString::number(d.lowSpeedTime.count());
    if (key == u"retries")
        return QString::number(d.retries);
    if (key == u"maxKiBPerSecond")
        return QString::number(d.maxKiBPerSecond);
    if (key == u"delayMilliseconds")
        return QString::number(d.delay.count());
    if (key == u"maxPictureMegabytes")
        return QStringLiteral("200");
    if (key == u"maxSecondsPerPicture")
        return QStringLiteral("600");
    if (key == u"referer")
        return QStringLiteral("origin");
    if (key == u"userAgent")
        return QString::fromUtf8(d.userAgent);
    // Every key shown as a checkbox needs a readable true or false here, because showForm and
    // takeForm dereference the parsed default without testing it.
    if (key == u"record")
        return d.record ? QStringLiteral("true") : QStringLiteral("false");
    if (key == u"reuseSaved")
        return d.reuseSaved ? QStringLiteral("true") : QStringLiteral("false");
    if (key == u"thumbnails")
        return d.thumbnails ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

QString rangeText(const QString &key) {
    // A key without an integer range gives an empty text; a range of 1 to 9 gives "1–9".
    const std::optional<SettingChecks::IntegerRange> range = SettingChecks::integerRange(key);
    return range
               ? QStringLiteral("%1–%2").arg(QString::number(range->lowest), QString::number(range->highest))
               : QString();
}

QString textOf(QWidget *w) {
    if (auto *spin = qobject_cast<SettingSpinBox *>(w))
        return spin->settingText();
    if (auto *edit = qobject_cast<QLineEdit *>(w))
        return edit->text().trimmed();
    if (auto *combo = qobject_cast<QComboBox *>(w))
        return combo->currentText().trimmed();
    // Left untrimmed, as linesOf trims line by line. A checkbox matches none of these types and
    // would give an empty text, so showForm and takeForm handle boxes themselves.
    if (auto *lines = qobject_cast<QPlainTextEdit *>(w))
        return lines->toPlainText();
    return QString();
}

void setTextOf(QWidget *w, const QString &text) {
    if (auto *spin = qobject_cast<SettingSpinBox *>(w))
        spin->setSettingText(text);
    else if (auto *edit = qobject_cast<QLineEdit *>(w))
        edit->setText(text);
    else if (auto *combo = qobject_cast<QComboBox *>(w))
        combo->setEditText(text);
    else if (auto *lines = qobject_cast<QPlainTextEdit *>(w))
        lines->setPlainText(text);
}

// Turns " A: 1 \n\nB: 2" into "A: 1" and "B: 2". Trimming comes before the removal so that lines
// holding only blanks go as well.
QStringList linesOf(QWidget *w) {
    QStringList lines = textOf(w).split(u'\n');
    for (QString &line : lines)
        line = line.trimmed();
    lines.removeAll(QString());
    return lines;
}

// A page that asks for all the room its fields take, and scrolls when the screen has less (a small
// screen, or a large scale factor): the dialog's buttons stay on screen either way.
// A field reached by its access key (Alt and a letter) is scrolled into view.
class PageScroll : public QScrollArea {
public:
    explicit PageScroll(QWidget *page) {
        // The scroll area takes ownership of the page.
        setWidget(page);
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        connect(qApp, &QApplication::focusChanged, this, &PageScroll::onFocusChanged);
    }
    // QScrollArea bounds its own size hint, which would make the dialog open too small. The page's
    // full hint is returned instead, plus the width of the vertical bar, so that showing this bar
    // does not force a horizontal one.
    QSize sizeHint() const override {
        return widget()->sizeHint() + QSize(verticalScrollBar()->sizeHint().width(), 0);
    }

private:
    void onFocusChanged(QWidget *, QWidget *now) {
        // The signal covers the whole application, so each page has to pick out its own fields.
        // `now` is null when the focus leaves the application.
        if (now && widget()->isAncestorOf(now))
            ensureWidgetVisible(now, 8, 8);
    }
};

// A label's text without its access key: "同时下载的图片数(&T)" is "同时下载的图片数".
QString plainLabel(QString label) {
    static const QRegularExpression accessKey(QStringLiteral("\\(&.\\)$"));
    // The pattern takes off a trailing "(&X)"; the second removal drops a marker standing inside
    // the text.
    return label.remove(accessKey).remove(u'&');
}

} // namespace

SettingsDialog::SettingsDialog(QWidget *parent, QString file)
    : QDialog(parent), m_file(file.isEmpty() ? downloadSettingsFile() : std::move(file)) {
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(QStringLiteral("设置"));
    // Set before the pages are built, because buildTabs measures the captions in this font.
    if (parent)
        setFont(parent->window()->font());
    // A file that cannot be read leaves an empty form: the fields show their defaults and the
    // error goes to the problem line.
    const Expected<QByteArray> text = readSettingsFile(m_file);
    m_form = settingsFormFrom(IniDocument(text.value_or({})));

    QWidget *band = headerBand();
    buildTabs();
    buildProblemLine(text.errorMessage());
    QDialogButtonBox *buttons = dialogButtons();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->addWidget(band);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(12, 8, 12, 0);
    body->addWidget(m_tabs, 1);
    body->addWidget(m_problem);
    body->addWidget(buttons);
    layout->addLayout(body, 1);

    showForm();
    m_tabs->setFocus();
    // Within the screen's free area, frame included.
    if (QScreen *screen = parent ? parent->screen() : this->screen()) {
        // The parent's screen is used, as the dialog itself has not been shown yet. A free area of
        // 1366 by 768 allows at most 1334 by 704.
        const QSize room = screen->availableGeometry().size() - QSize(32, 64);
        resize(sizeHint().boundedTo(room));
    }
}

// The main window's dark band, with what this is and when it applies.
QWidget *SettingsDialog::headerBand() {
    auto *band = new QWidget(this);
    // A plain child widget does not paint its own background; without this the dark Window colour
    // would not appear behind the white text.
    band->setAutoFillBackground(true);
    QPalette dark = band->palette();
    dark.setColor(QPalette::Window, bandColour);
    dark.setColor(QPalette::WindowText, Qt::white);
    band->setPalette(dark);
    auto *title = new QLabel(QStringLiteral("下载设置"), band);
    QFont titleFont = font();
    // pixelSize() is -1 for a font set in points, and 18 is used then. A font of 16 pixels gives
    // 21.6, rounded to 22.
    titleFont.setPixelSize(qRound(titleFont.pixelSize() > 0 ? titleFont.pixelSize() * 1.35 : 18));
    titleFont.setBold(true);
    title->setFont(titleFont);
    auto *note = new QLabel(QStringLiteral("保存在 %1，下一次下载起生效").arg(m_file), band);
    note->setObjectName(QStringLiteral("settingsFileNote"));
    QPalette notePalette = dark;
    notePalette.setColor(QPalette::WindowText, silver);
    note->setPalette(notePalette);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    note->setWordWrap(true); // a long path must not widen the dialog past the screen
    auto *bandLayout = new QVBoxLayout(band);
    bandLayout->setContentsMargins(16, 10, 16, 10);
    bandLayout->addWidget(title);
    bandLayout->addWidget(note);

    return band;
}

void SettingsDialog::buildTabs() {
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("settingsTabs"));
    m_tabs->addTab(new PageScroll(downloadPage()), QStringLiteral("下载(&D)"));
    m_tabs->addTab(new PageScroll(requestPage()), QStringLiteral("请求(&Q)"));
    m_tabs->addTab(new PageScroll(networkPage()), QStringLiteral("网络(&N)"));
    // Has to stay the last tab: showProblem reaches it by the last index, just as the code below
    // reaches the download page by index 0.
    m_tabs->addTab(new PageScroll(hostsPage()), QStringLiteral("主机规则(&H)"));
    // One column of fields across the groups of the first page, measured in the dialog's font.
    int widest = 0;
    // Each group has a form layout of its own, so their columns would not line up by themselves.
    // Only captions have a buddy, which tells them from the hint labels. The first pass finds the
    // widest and the second gives that width to all of them.
    const QList<QLabel *> captions = m_tabs->widget(0)->findChildren<QLabel *>();
    for (QLabel *caption : captions)
        if (caption->buddy())
            widest = std::max(widest, caption->sizeHint().width());
    for (QLabel *caption : captions)
        if (caption->buddy())
            caption->setMinimumWidth(widest);
}

// Where a problem with the file or a value is said, in red; at first, a file that could not be read.
void SettingsDialog::buildProblemLine(const QString &readError) {
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("settingsProblem"));
    m_problem->setWordWrap(true);
    QPalette red = m_problem->palette();
    red.setColor(QPalette::WindowText, problemColour);
    m_problem->setPalette(red);
    if (!readError.isEmpty())
        m_problem->setText(QStringLiteral("无法读取 %1：%2").arg(m_file, readError));
}

QDialogButtonBox *SettingsDialog::dialogButtons() {
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    // Leads to this class's accept, which may keep the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    return buttons;
}

SettingsDialog::~SettingsDialog() = default;

// The key picks the kind of field: one with an integer range gets a spin box, the referer a combo
// box, the headers a text of several lines and the rest a line edit. `host` changes only the
// greyed text. The widget has no parent yet and gets one when its row is put into a layout.
QWidget *SettingsDialog::input(const QString &key, bool host) {
    if (const std::optional<SettingChecks::IntegerRange> range = SettingChecks::integerRange(key))
        return new SettingSpinBox(range->lowest, range->highest,
                                  host ? QStringLiteral("同其他页")
                                       : QStringLiteral("默认 %1").arg(defaultText(key)));
    if (key == u"referer") {
        auto *combo = new QComboBox;
        // Editable because a full address is accepted besides the two listed words.
        combo->setEditable(true);
        combo->addItems({QStringLiteral("origin"), QStringLiteral("none")});
        // Otherwise Enter would add the typed address to the list of choices.
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->lineEdit()->setPlaceholderText(host ? QStringLiteral("同其他页") : defaultText(key));
        return combo;
    }
    if (key == SettingChecks::headerKey) {
        auto *lines = new QPlainTextEdit;
        // Tab moves on to the next field instead of being typed into the headers.
        lines->setTabChangesFocus(true);
        lines->setFixedHeight(lines->fontMetrics().lineSpacing() * 4 + 12);
        lines->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return lines;
    }
    auto *edit = new QLineEdit;
    // A host's own fields show what it leaves to the common settings, not the built-in defaults;
    // its name has none to leave.
    edit->setPlaceholderText(key == nameKey ? QStringLiteral("如 img.example.com")
                             : host         ? QStringLiteral("同其他页")
                                            : defaultText(key));
    return edit;
}

// The file fields' 浏览… button: a file chosen in the desktop's file dialog, without waiting for it.
QWidget *SettingsDialog::withBrowseButton(QLineEdit *edit, const QString &key, bool host) {
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    auto *browse = new QToolButton;
    browse->setText(QStringLiteral("浏览…"));
    // The prefix keeps the two buttons of one key apart: "cookieFileBrowse" on the request page,
    // "host.cookieFileBrowse" in a host rule.
    browse->setObjectName((host ? QStringLiteral("host.") : QString()) + key + QStringLiteral("Browse"));
    browse->setToolTip(QStringLiteral("选择文件"));
    layout->addWidget(browse);
    connect(browse, &QToolButton::clicked, this, [this, edit] { browseFor(edit); });
    return row;
}

void SettingsDialog::browseFor(QLineEdit *edit) {
    auto *chooser = new QFileDialog(this, QStringLiteral("选择文件"));
    chooser->setObjectName(QStringLiteral("fileChooser"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    // Starts in the folder of the file now entered: "/etc/ssl/a.pem" opens "/etc/ssl". An empty
    // field or a path the check refuses starts in the home folder.
    const QString now = SettingChecks::path(edit->text(), QDir::homePath()).value_or(QString());
    chooser->setDirectory(now.isEmpty() ? QDir::homePath() : QFileInfo(now).path());
    // The line edit is the connection's context, so nothing is written to it once it is gone. The
    // choice only fills the field; it reaches the file when the dialog is accepted.
    connect(chooser, &QFileDialog::fileSelected, edit, [edit](const QString &file) {
        edit->setText(file);
        edit->setFocus();
    });
    // Returns at once. The chooser deletes itself on closing, so no pointer to it is kept.
    chooser->open();
}

QWidget *SettingsDialog::field(const QString &key, const QString &label, const QString &hint,
                               QFormLayout *form, QHash<QString, QWidget *> &fields) {
    // Told by the address of the hash, so callers have to pass m_fields or m_hostFields itself and
    // not a copy.
    const bool host = &fields == &m_hostFields;
    QWidget *input = nullptr;
    // A checkbox carries its label itself, so its row has no caption and the hint becomes a
    // tooltip. A key added here also needs a default in defaultText.
    if (key == u"record" || key == u"reuseSaved" || key == u"thumbnails") {
        auto *box = new QCheckBox(label);
        box->setToolTip(hint);
        input = box;
        form->addRow(QString(), box);
    } else {
        input = this->input(key, host);
        auto *caption = new QLabel(label);
        // The buddy receives the focus when the label's access key is pressed, and it marks the
        // label as a caption for the alignment in buildTabs.
        caption->setBuddy(input);
        auto *row = new QWidget;
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto *edit = qobject_cast<QLineEdit *>(input);
        // Only the layout sees the wrapper with the browse button. `input` stays the line edit, so
        // the hashes and textOf work on the field itself.
        rowLayout->addWidget(
            edit && (key == u"cookieFile" || key == u"caFile") ? withBrowseButton(edit, key, host) : input,
            1);
        auto *limits = new QLabel(hint);
        limits->setObjectName((host ? QStringLiteral("host.") : QString()) + key + QStringLiteral("Hint"));
        QPalette grey = limits->palette();
        // Borrows the disabled text colour while the label stays enabled.
        grey.setColor(QPalette::WindowText, grey.color(QPalette::Disabled, QPalette::WindowText));
        limits->setPalette(grey);
        limits->setWordWrap(true);
        rowLayout->addWidget(limits, 1);
        form->addRow(caption, row);
    }
    // The host rule's fields by their keys too, apart from the common ones of the same keys.
    input->setObjectName(host ? QStringLiteral("host.") + key : key);
    // Keyed by the widget and not by the settings key, since a key such as "referer" has a field
    // in both hashes, with different labels.
    m_captions.insert(input, plainLabel(label));
    fields.insert(key, input);
    return input;
}

QWidget *SettingsDialog::downloadPage() {
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    auto group = [&](const QString &title) {
        auto *box = new QGroupBox(title);
        auto *form = new QFormLayout(box);
        layout->addWidget(box);
        return form;
    };
    // A range of 1 to 9 with a default of 3 reads "1–9，默认 3"; the unit goes between the range and
    // the comma.
    auto limits = [](const QString &key, const QString &unit = QString()) {
        return QStringLiteral("%1%2，默认 %3").arg(rangeText(key), unit, defaultText(key));
    };
    QFormLayout *at = group(QStringLiteral("同时下载"));
    field(QStringLiteral("maxTransfers"), QStringLiteral("同时下载的图片数(&T)"),
          limits(QStringLiteral("maxTransfers")), at, m_fields);
    field(QStringLiteral("maxPerHost"), QStringLiteral("每个网站同时下载(&P)"),
          limits(QStringLiteral("maxPerHost")), at, m_fields);
    QFormLayout *time = group(QStringLiteral("时限"));
    field(QStringLiteral("connectTimeoutSeconds"), QStringLiteral("连接超时（秒）(&C)"),
          limits(QStringLiteral("connectTimeoutSeconds")), time, m_fields);
    field(QStringLiteral("stallSeconds"), QStringLiteral("慢于 1 KiB/s 多久放弃（秒）(&S)"),
          limits(QStringLiteral("stallSeconds")), time, m_fields);
    field(QStringLiteral("maxSecondsPerPicture"), QStringLiteral("每张图片最长（秒）(&L)"),
          limits(QStringLiteral("maxSecondsPerPicture")), time, m_fields);
    field(QStringLiteral("retries"), QStringLiteral("失败后重试次数(&R)"), limits(QStringLiteral("retries")),
          time, m_fields);
    QFormLayout *pace = group(QStringLiteral("大小与速度"));
    field(QStringLiteral("maxPictureMegabytes"), QStringLiteral("每张图片最大（MB）(&M)"),
          limits(QStringLiteral("maxPictureMegabytes")), pace, m_fields);
    field(QStringLiteral("maxKiBPerSecond"), QStringLiteral("总速度上限（KiB/s）(&K)"),
          limits(QStringLiteral("maxKiBPerSecond"), QStringLiteral("，0 为不限")), pace, m_fields);
    field(QStringLiteral("delayMilliseconds"), QStringLiteral("同一网站两次请求间隔（毫秒）(&I)"),
          limits(QStringLiteral("delayMilliseconds")), pace, m_fields);
    QFormLayout *record = group(QStringLiteral("下载记录"));
    field(QStringLiteral("record"), QStringLiteral("保留下载记录（重试失败的图片要用）(&J)"), QString(),
          record, m_fields);
    field(QStringLiteral("reuseSaved"), QStringLiteral("取用以前从同一地址下载过的图片，不再下载(&U)"),
          QString(), record, m_fields);
    field(QStringLiteral("thumbnails"),
          QStringLiteral("下载时在空闲时生成缩略图，供预览和文件管理器使用(&7)"), QString(), record,
          m_fields);
    // Takes up spare height, so the groups stay together at the top.
    layout->addStretch(1);
    return page;
}

QWidget *SettingsDialog::requestPage() {
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    field(QStringLiteral("referer"), QStringLiteral("Referer(&F)"),
          QStringLiteral("origin：图片所在网站的首页；none：不发送；或一个完整地址"), form, m_fields);
    field(QStringLiteral("userAgent"), QStringLiteral("User-Agent(&G)"), QStringLiteral("一行文字"), form,
          m_fields);
    // Unlike the other keys of this page, this one is kept in the form's `headers`, one entry per
    // line, and not in `values`.
    field(SettingChecks::headerKey, QStringLiteral("附加请求头(&E)"), QStringLiteral("每行一个“名称: 值”"),
          form, m_fields);
    field(QStringLiteral("cookieFile"), QStringLiteral("Cookie 文件(&O)"),
          QStringLiteral("浏览器导出的 cookies.txt（Netscape 格式），/ 或 ~/ 开头的完整路径；只读不写"), form,
          m_fields);
    return page;
}

// These three settings have no counterpart among the host rule's fields; they are set here for all
// hosts.
QWidget *SettingsDialog::networkPage() {
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    field(QStringLiteral("proxy"), QStringLiteral("代理服务器(&X)"),
          QStringLiteral("http://、https://、socks5:// 或 socks5h://，可带“用户:密码@”；"
                         "不填则用环境变量 http_proxy、https_proxy、all_proxy"),
          form, m_fields);
    field(QStringLiteral("noProxy"), QStringLiteral("不用代理的主机(&B)"),
          QStringLiteral("逗号分隔的主机名、IP 地址、网段或 *；不填则用环境变量 no_proxy"), form, m_fields);
    field(QStringLiteral("caFile"), QStringLiteral("信任的证书(&A)"),
          QStringLiteral("一个 PEM 文件，代替系统的证书；/ 或 ~/ 开头的完整路径"), form, m_fields);
    return page;
}

QWidget *SettingsDialog::hostsPage() {
    auto *page = new QWidget;
    auto *layout = new QHBoxLayout(page);
    auto *left = new QVBoxLayout;
    auto *listCaption = new QLabel(QStringLiteral("主机(&Z)"));
    // Row i stands for m_form.hosts[i]. Whatever adds or removes a rule has to change both, or
    // edits land in the wrong rule.
    m_hostList = new QListWidget;
    m_hostList->setObjectName(QStringLiteral("hostList"));
    listCaption->setBuddy(m_hostList);
    auto *add = new QPushButton(QStringLiteral("添加(&Y)"));
    add->setObjectName(QStringLiteral("addHostButton"));
    // Push buttons in a dialog are auto-default, so with the focus on one of these two it would
    // take Enter from the OK button.
    add->setAutoDefault(false);
    auto *remove = new QPushButton(QStringLiteral("删除(&V)"));
    remove->setObjectName(QStringLiteral("removeHostButton"));
    remove->setAutoDefault(false);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(remove);
    left->addWidget(listCaption);
    left->addWidget(m_hostList, 1);
    left->addLayout(buttons);
    layout->addLayout(left, 1);

    m_hostEditor = new QGroupBox(QStringLiteral("这个主机的规则，不填的项同其他页"));
    auto *form = new QFormLayout(m_hostEditor);
    field(nameKey, QStringLiteral("主机(&W)"),
          QStringLiteral("如 img.example.com；*.example.com 指它下面所有的主机"), form, m_hostFields);
    // Every access key of the dialog is its own: the letters go to the other pages and the tabs,
    // and this rule's fields take digits.
    field(QStringLiteral("referer"), QStringLiteral("Referer(&1)"), QStringLiteral("origin、none 或完整地址"),
          form, m_hostFields);
    field(QStringLiteral("userAgent"), QStringLiteral("User-Agent(&2)"), QString(), form, m_hostFields);
    field(SettingChecks::headerKey, QStringLiteral("附加请求头(&3)"), QStringLiteral("每行一个“名称: 值”"),
          form, m_hostFields);
    field(QStringLiteral("maxPerHost"), QStringLiteral("同时下载(&4)"),
          rangeText(QStringLiteral("maxPerHost")), form, m_hostFields);
    field(QStringLiteral("delayMilliseconds"), QStringLiteral("请求间隔（毫秒）(&5)"),
          rangeText(QStringLiteral("delayMilliseconds")), form, m_hostFields);
    field(QStringLiteral("cookieFile"), QStringLiteral("Cookie 文件(&6)"),
          QStringLiteral("cookies.txt 的完整路径"), form, m_hostFields);
    layout->addWidget(m_hostEditor, 2);

    connect(m_hostList, &QListWidget::currentRowChanged, this, [this](int row) {
        // The fields still hold the rule being left, so they are stored first; showHost overwrites
        // them and moves m_shownHost on.
        takeHost(m_shownHost);
        showHost(row);
    });
    // textEdited comes only from typing, not from setText, so filling the fields for another rule
    // does not rename a list item.
    connect(qobject_cast<QLineEdit *>(m_hostFields.value(nameKey)), &QLineEdit::textEdited, this,
            [this](const QString &name) {
                // Null when no rule is shown, as there is no item at row -1.
                if (QListWidgetItem *item = m_hostList->item(m_shownHost))
                    item->setText(name);
            });
    connect(add, &QPushButton::clicked, this, &SettingsDialog::addHost);
    connect(remove, &QPushButton::clicked, this, &SettingsDialog::removeHost);
    return page;
}

void SettingsDialog::showForm() {
    for (auto it = m_fields.begin(); it != m_fields.end(); ++it) {
        if (auto *box = qobject_cast<QCheckBox *>(*it)) {
            const QString value = m_form.values.value(it.key());
            // An empty value means the default, and so does one that cannot be read as a boolean.
            // takeForm repeats this reading to learn what the box showed.
            box->setChecked(SettingChecks::boolean(value.isEmpty() ? defaultText(it.key()) : value)
                                .value_or(*SettingChecks::boolean(defaultText(it.key()))));
        } else {
            setTextOf(*it, it.key() == SettingChecks::headerKey ? m_form.headers.join(u'\n')
                                                                : m_form.values.value(it.key()));
        }
    }
    m_hostList->clear();
    for (const SettingsForm::Host &host : std::as_const(m_form.hosts))
        m_hostList->addItem(host.name);
    // Says that the fields hold no rule yet. Selecting a row below runs the handler, which would
    // otherwise store their contents into a rule.
    m_shownHost = -1;
    m_hostList->setCurrentRow(m_form.hosts.isEmpty() ? -1 : 0);
    // Called directly because selecting -1 in a list without a current row changes nothing and
    // sends no signal; the empty editor would then stay enabled.
    showHost(m_hostList->currentRow());
}

void SettingsDialog::takeForm() {
    for (auto it = m_fields.begin(); it != m_fields.end(); ++it) {
        if (auto *box = qobject_cast<QCheckBox *>(*it)) {
            // A box left as the file had it keeps the file's spelling, and an unset key stays unset.
            const QString before = m_form.values.value(it.key());
            const bool shown = SettingChecks::boolean(before.isEmpty() ? defaultText(it.key()) : before)
                                   .value_or(*SettingChecks::boolean(defaultText(it.key())));
            // Compared with the form, not with the file. If a default-on box is cleared, the form
            // gets "false"; if that OK is refused and the box is ticked again, the next one stores
            // "true", no longer unset.
            if (box->isChecked() != shown)
                m_form.values[it.key()] = box->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
        } else if (it.key() == SettingChecks::headerKey) {
            m_form.headers = linesOf(*it);
        } else {
            // A cleared field is stored as an empty text; the greyed default is not copied into
            // the form.
            m_form.values[it.key()] = textOf(*it);
        }
    }
    // Only the rule on screen can differ from the form, as the others were stored when they were
    // left.
    takeHost(m_shownHost);
}

void SettingsDialog::showHost(int row) {
    m_shownHost = row;
    const bool shown = row >= 0 && row < m_form.hosts.size();
    m_hostEditor->setEnabled(shown);
    // Without a valid row an empty host blanks all the fields, so the disabled editor shows
    // nothing of the rule before.
    const SettingsForm::Host host = shown ? m_form.hosts[row] : SettingsForm::Host{};
    for (auto it = m_hostFields.begin(); it != m_hostFields.end(); ++it)
        setTextOf(*it, it.key() == nameKey                    ? host.name
                       : it.key() == SettingChecks::headerKey ? host.headers.join(u'\n')
                                                              : host.values.value(it.key()));
}

void SettingsDialog::takeHost(int row) {
    // Lets callers pass m_shownHost without a test: -1 means that there is nothing to store.
    if (row < 0 || row >= m_form.hosts.size())
        return;
    SettingsForm::Host &host = m_form.hosts[row];
    for (auto it = m_hostFields.begin(); it != m_hostFields.end(); ++it) {
        if (it.key() == nameKey)
            host.name = textOf(*it);
        else if (it.key() == SettingChecks::headerKey)
            host.headers = linesOf(*it);
        else
            host.values[it.key()] = textOf(*it);
    }
}

void SettingsDialog::addHost() {
    takeHost(m_shownHost);
    // The rule joins the form before its row is selected, because the selection runs showHost,
    // which reads it from there. With two rules present the new one is row 2.
    m_form.hosts.append(SettingsForm::Host{});
    m_hostList->addItem(QString());
    m_hostList->setCurrentRow(int(m_form.hosts.size()) - 1);
    m_hostFields.value(nameKey)->setFocus();
}

void SettingsDialog::removeHost() {
    const int row = m_shownHost;
    if (row < 0 || row >= m_form.hosts.size())
        return;
    m_shownHost = -1; // nothing of it is to be taken back from the fields
    // The form is changed before the list: taking the item can run the selection handler, which
    // reads the rules from the form.
    m_form.hosts.removeAt(row);
    delete m_hostList->takeItem(row);
    // The handler may have been given a row counted before the item went, so the rule is shown
    // again by the row that is now current.
    showHost(m_hostList->currentRow());
    m_hostList->setFocus();
}

QString SettingsDialog::problemText(const FormProblem &problem) const {
    // A host problem without a key concerns the rule's name, so it is reported under that field's
    // caption.
    const QString label = m_captions.value(
        problem.host < 0 ? m_fields.value(problem.key)
                         : m_hostFields.value(problem.key.isEmpty() ? nameKey : problem.key));
    // A duplicate value may be well formed in itself, so its text gives the reason without calling
    // the value invalid.
    const QString what = problem.duplicate
                             ? QStringLiteral("%1：%2 %3").arg(label, problem.value, problem.reason)
                             : QStringLiteral("%1：%2 无效（%3）").arg(label, problem.value, problem.reason);
    // A problem with the name already quotes it as the value; for other fields the rule's name
    // goes in front to tell which rule is meant.
    if (problem.host < 0 || problem.key.isEmpty())
        return what;
    return QStringLiteral("主机规则 %1 的%2").arg(m_form.hosts.value(problem.host).name.trimmed(), what);
}

void SettingsDialog::showProblem(const FormProblem &problem, const QString &text) {
    m_problem->setText(text);
    QWidget *where = nullptr;
    if (problem.host < 0) {
        where = m_fields.value(problem.key);
    } else {
        m_tabs->setCurrentIndex(m_tabs->count() - 1);
        // Runs the selection handler, which stores the rule shown and fills the shared fields with
        // the one at fault; tinting and selecting come after that.
        m_hostList->setCurrentRow(problem.host);
        where = m_hostFields.value(problem.key.isEmpty() ? nameKey : problem.key);
    }
    if (!where)
        return;
    // Finds the tab that holds the field. It has to be in front before the field can take the
    // focus.
    for (int i = 0; i < m_tabs->count(); ++i)
        if (m_tabs->widget(i)->isAncestorOf(where))
            m_tabs->setCurrentIndex(i);
    mark(where);
    where->setFocus();
    // Selects the whole text so that typing replaces it; other kinds of field only get the focus.
    if (auto *edit = qobject_cast<QLineEdit *>(where))
        edit->selectAll();
}

// The field in the wrong is tinted until the next check.
void SettingsDialog::mark(QWidget *field) {
    // Keeps the tint on one field at a time, which is all that m_marked can remember.
    unmark();
    m_marked = field;
    field->setProperty("problem", true);
    QPalette tinted = field->palette();
    // Base is the background that text fields paint with, so the text keeps its own colour.
    tinted.setColor(QPalette::Base, markColour);
    field->setPalette(tinted);
}

void SettingsDialog::unmark() {
    if (m_marked) {
        m_marked->setProperty("problem", false);
        // An empty palette drops the tint and lets the field inherit its colours again.
        m_marked->setPalette(QPalette());
    }
    m_marked = nullptr;
}

void SettingsDialog::accept() {
    // The form is checked and not the widgets, so the fields have to be collected first, including
    // the host rule on screen.
    takeForm();
    unmark();
    const QList<FormProblem> problems = formProblems(m_form);
    if (!problems.isEmpty()) {
        QStringList texts;
        for (const FormProblem &p : problems)
            texts << problemText(p);
        // All problems are listed, one per line, but the focus and the tint go to the first.
        showProblem(problems.first(), texts.join(u'\n'));
        return;
    }
    // A failed save leaves the dialog open with its entries, so OK can be tried again.
    if (const Expected<void> saved = saveSettingsForm(m_form, m_file); !saved) {
        m_problem->setText(QStringLiteral("无法保存 %1：%2").arg(m_file, saved.error().message));
        return;
    }
    // Only here does the dialog close as accepted, which callers can take to mean that the
    // settings were saved.
    QDialog::accept();
}
