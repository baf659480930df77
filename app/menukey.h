#pragma once

#include <QPoint>

class QAbstractItemView;
class QEvent;

// A list's menu from the keyboard: the Menu key, or Shift+F10, whatever the platform makes of
// the key, opens it at the current row.
namespace MenuKey {
bool opensMenu(const QEvent *event);
// Where in the view's viewport the menu opens: the middle of the current row, or its corner.
QPoint menuPosition(const QAbstractItemView *view);
} // namespace MenuKey
