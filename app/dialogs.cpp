#include "app/dialogs.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QEvent>
#include <QWindow>

#include "buildconfig.h"

Dialogs::Dialogs(QWidget *window) : QObject(window), m_window(window) {
    setObjectName(QStringLiteral("dialogs"));
    m_window->installEventFilter(this);
}

Dialogs &Dialogs::of(QWidget *widget) {
    QWidget *window = widget->window();
    if (auto *found = window->findChild<Dialogs *>(QStringLiteral("dialogs"), Qt::FindDirectChildrenOnly))
        return *found;
    return *new Dialogs(window);
}

int Dialogs::widthForCaption(const QString &caption, const QFont &font) {
    // Window managers write titles in bold, at about the size of the text, and put the window's
    // icon and up to three buttons of about a line's height beside them.
    QFont bold = font;
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    return metrics.horizontalAdvance(caption) + 4 * (metrics.height() + 8) + 2 * metrics.height();
}

QMessageBox *Dialogs::show(QMessageBox *box, Answered answered) {
    box->setParent(m_window, box->windowFlags());
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Qt sizes a message box to its text and, narrowly, to its caption in a font of its own; the
    // window manager's title bar needs more.
    if (auto *buttons = box->findChild<QDialogButtonBox *>())
        buttons->setMinimumWidth(
            std::max(buttons->minimumWidth(), widthForCaption(box->windowTitle(), box->font())));
    connect(box, &QDialog::finished, this, [this, box, answered = std::move(answered)](int result) {
        if (m_shown == box)
            m_shown = nullptr;
        if (answered)
            answered(QMessageBox::StandardButton(result));
        // The next box comes once this one's answer has been acted on, outside its signal.
        QMetaObject::invokeMethod(this, &Dialogs::showNext, Qt::QueuedConnection);
    });
    m_waiting.emplace_back(box);
    showNext();
    return box;
}

QMessageBox *Dialogs::notice(const QString &caption, const QString &text, std::function<void()> dismissed) {
    auto *box = new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, m_window);
    box->setObjectName(QStringLiteral("notice"));
    return show(box, [dismissed = std::move(dismissed)](QMessageBox::StandardButton) {
        if (dismissed)
            dismissed();
    });
}

QMessageBox *Dialogs::error(const QString &text) {
    return show(new QMessageBox(QMessageBox::Critical, QString::fromUtf8(BuildConfig::productTitle), text,
                                QMessageBox::Ok, m_window));
}

QMessageBox *Dialogs::ask(const QString &caption, const QString &text, std::function<void()> agreed) {
    auto *box =
        new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok | QMessageBox::Cancel, m_window);
    box->setDefaultButton(QMessageBox::Ok);
    return show(box, [agreed = std::move(agreed)](QMessageBox::StandardButton answer) {
        if (answer == QMessageBox::Ok && agreed)
            agreed();
    });
}

void Dialogs::withdraw(QMessageBox *box) {
    if (!box)
        return;
    disconnect(box, &QDialog::finished, this, nullptr);
    std::erase(m_waiting, box);
    if (m_shown == box) {
        m_shown = nullptr;
        box->done(QMessageBox::Cancel);
        showNext();
    } else {
        box->deleteLater();
    }
}

int Dialogs::waiting() const {
    return int(
        std::count_if(m_waiting.begin(), m_waiting.end(), [](const auto &box) { return !box.isNull(); }));
}

void Dialogs::showNext() {
    if (m_shown || !m_window->isVisible())
        return;
    while (!m_waiting.empty()) {
        QPointer<QMessageBox> box = m_waiting.front();
        m_waiting.pop_front();
        if (!box)
            continue;
        m_shown = box;
        box->setWindowModality(Qt::WindowModal);
        // The window manager learns whose box it is before the box is mapped, and keeps it above
        // that window.
        box->winId();
        if (QWindow *handle = box->windowHandle())
            handle->setTransientParent(m_window->windowHandle());
        box->show();
        box->raise();
        box->activateWindow();
        return;
    }
}

bool Dialogs::eventFilter(QObject *watched, QEvent *event) {
    // At start-up the window is mapped first, its boxes after it, above it.
    if (watched == m_window && event->type() == QEvent::Show)
        QMetaObject::invokeMethod(this, &Dialogs::showNext, Qt::QueuedConnection);
    // A click on the window a box blocks makes the window manager activate that window, which then
    // takes no input: the keyboard would go nowhere. The box takes it back, as on other desktops.
    if (watched == m_window && event->type() == QEvent::WindowActivate && m_shown && m_shown->isVisible())
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_shown && m_shown->isVisible() && m_window->isActiveWindow()) {
                    m_shown->raise();
                    m_shown->activateWindow();
                }
            },
            Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}
