/*
 * Lends a menu bar the keyboard focus and takes it back. Entering remembers the focused widget and
 * lights an entry; while one is lit, its keys reach the bar as presses, not shortcuts. Leaving
 * returns the focus, and losing it forgets the widget.
 */
#include "app/keyboardmenubar.h"

#include <algorithm>

#include <QApplication>
#include <QKeyEvent>

namespace {
bool isMenuBarKey(int key) {
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Escape:
    case Qt::Key_F10:
        return true;
    default:
        return false;
    }
}
} // namespace

void KeyboardMenuBar::enter() {
    const QList<QAction *> entries = actions();
    const auto first = std::find_if(entries.begin(), entries.end(),
                                    [](const QAction *a) { return a->isVisible() && a->isEnabled(); });
    if (first == entries.end())
        return;
    // Read before setFocus, after which the bar itself would be the focused widget.
    m_returnTo = QApplication::focusWidget();
    setFocus(Qt::MenuBarFocusReason);
    setActiveAction(*first);
}

void KeyboardMenuBar::leave() {
    // Qt's own way out of a lit entry is the pointer leaving the bar.
    QEvent left(QEvent::Leave);
    leaveEvent(&left);
    update();
    if (!hasFocus())
        return;
    // The local copy is needed: setFocus runs focusOutEvent, which clears m_returnTo.
    if (QWidget *back = m_returnTo.data(); back && back->isEnabled() && back->isVisible())
        back->setFocus(Qt::MenuBarFocusReason);
    else
        clearFocus();
    m_returnTo = nullptr;
}

bool KeyboardMenuBar::event(QEvent *event) {
    // While an entry is lit, its keys are the bar's, not the window's shortcuts (Esc stops a
    // download there).
    if (event->type() == QEvent::ShortcutOverride && hasFocus() && activeAction() &&
        isMenuBarKey(static_cast<QKeyEvent *>(event)->key())) {
        // Accepted, the override comes back as an ordinary key press, so F10 here leaves instead
        // of entering again.
        event->accept();
        return true;
    }
    return QMenuBar::event(event);
}

void KeyboardMenuBar::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (QAction *chosen = activeAction()) {
            // Leaving first lets the action move the focus without having it pulled back
            // afterwards.
            leave();
            chosen->trigger();
        }
        return;
    case Qt::Key_Escape:
    case Qt::Key_F10:
        leave();
        return;
    default:
        QMenuBar::keyPressEvent(event);
    }
}

void KeyboardMenuBar::focusOutEvent(QFocusEvent *event) {
    QMenuBar::focusOutEvent(event);
    // Focus can go without leave(), by Tab for example; no entry may stay lit then.
    if (activeAction()) {
        QEvent left(QEvent::Leave);
        leaveEvent(&left);
    }
    m_returnTo = nullptr;
}
