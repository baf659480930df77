/*
 * Places a window over its opener and gives it closing shortcuts, working on any QWidget and
 * keeping no state of its own.
 */
#include "app/secondarywindow.h"

#include <algorithm>

#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

namespace SecondaryWindow {

void centreOver(QWidget *window, const QWidget *opener) {
    const QWidget *anchor = opener ? opener->window() : nullptr;
    if (!anchor || !anchor->screen())
        return;
    const QRect room = anchor->screen()->availableGeometry();
    // Room for the frame the window manager adds.
    const QSize size = window->size().boundedTo(room.size() - QSize(16, 48));
    QRect placed(QPoint(), size);
    placed.moveCenter(anchor->frameGeometry().center());
    // The inner max keeps the upper bound from falling below the lower, which std::clamp requires.
    // In a room from 0 to 999, a window 400 wide with its left edge at 800 is moved to 599.
    placed.moveTopLeft(
        {std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() - placed.width())),
         std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() - placed.height()))});
    window->setGeometry(placed);
}

void closeOnKeys(QWidget *window, bool escape) {
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
    // Added only where the platform's own list lacks it, so the key is not listed twice.
    if (!keys.contains(QKeySequence(Qt::CTRL | Qt::Key_W)))
        keys << QKeySequence(Qt::CTRL | Qt::Key_W);
    if (escape)
        keys << QKeySequence(Qt::Key_Escape);
    auto *closing = new QShortcut(window);
    closing->setKeys(keys);
    QObject::connect(closing, &QShortcut::activated, window, &QWidget::close);
}

} // namespace SecondaryWindow
