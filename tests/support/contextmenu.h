#pragma once

#include <functional>

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>

// Presses `key` (the Menu key, say) on `widget` and hands the menu that opens to `use`, which
// reads it and closes it or triggers one of its actions. A menu shown with exec() runs its own
// event loop inside the key press, so the menu is looked for from a timer that runs there too.
// False if no menu was shown within 30 s.
inline bool useMenuOpenedBy(QWidget *widget, Qt::Key key, const std::function<void(QMenu *)> &use) {
    bool used = false;
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, &look, [&] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            menu && menu->isVisible()) {
            look.stop();
            used = true;
            use(menu);
        }
    });
    look.start();
    QTest::keyClick(widget, key);
    return QTest::qWaitFor([&] { return used; }, 30000);
}
