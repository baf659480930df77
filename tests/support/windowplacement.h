#pragma once

#include <QScreen>
#include <QWidget>

// Whether `window` stands centred over `opener`, or as near to that as the screen lets it: on each
// axis the centres meet, or the window is held at the screen's edge on the side it would have to
// go past to meet it.
inline bool centredOver(const QWidget *window, const QWidget *opener) {
    const QRect room = window->screen()->availableGeometry();
    const QRect placed = window->frameGeometry();
    const QPoint off = placed.center() - opener->frameGeometry().center();
    constexpr int slack = 2; // rounding, and a frame a few pixels wide
    const bool x = std::abs(off.x()) <= slack || (off.x() > 0 ? placed.left() <= room.left() + slack
                                                              : placed.right() >= room.right() - slack);
    const bool y = std::abs(off.y()) <= slack || (off.y() > 0 ? placed.top() <= room.top() + slack
                                                              : placed.bottom() >= room.bottom() - slack);
    return x && y;
}
