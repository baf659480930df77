/*
 * Tells the Menu key with any modifiers, or F10 with Shift alone, from other events, and falls
 * back to the viewport's corner when no current row has a rectangle.
 */
#include "app/menukey.h"

#include <QAbstractItemView>
#include <QKeyEvent>

bool MenuKey::opensMenu(const QEvent *event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<const QKeyEvent *>(event);
    return key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier);
}

QPoint MenuKey::menuPosition(const QAbstractItemView *view) {
    const QRect current = view->visualRect(view->currentIndex());
    return current.isValid() ? current.center() : QPoint(0, 0);
}
