/*
 * Turns a window's Qt flags into Motif hints, which tell an X11 window manager what decorations
 * and functions to offer, and writes them to the window as a property. motifHints only calculates;
 * tellWindowManager makes the X calls, and does nothing on other platforms or before the window
 * has a handle.
 */
#include "app/windowframe.h"

#include <QGuiApplication>
#include <QWindow>

#if QT_CONFIG(xcb)
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>
#endif

namespace WindowFrame {

MotifHints motifHints(Qt::WindowFlags flags, bool resizable) {
    MotifHints hints;
    hints.flags = MotifHints::Decorations;
    if (flags & Qt::FramelessWindowHint)
        return hints;
    hints.decorations = MotifHints::Border | MotifHints::Title;
    if (resizable)
        hints.decorations |= MotifHints::ResizeHandle;
    if (flags & Qt::WindowSystemMenuHint)
        hints.decorations |= MotifHints::Menu;
    if (flags & Qt::WindowMinimizeButtonHint) {
        hints.decorations |= MotifHints::MinimizeButton;
        hints.functions |= MotifHints::Minimize;
    }
    // A window of fixed size gets neither the button nor the function, even if its flags ask for
    // maximizing.
    if ((flags & Qt::WindowMaximizeButtonHint) && resizable) {
        hints.decorations |= MotifHints::MaximizeButton;
        hints.functions |= MotifHints::Maximize;
    }
    if (flags & Qt::WindowCloseButtonHint)
        hints.functions |= MotifHints::Close;
    hints.flags |= MotifHints::Functions;
    hints.functions |= MotifHints::Move;
    if (resizable)
        hints.functions |= MotifHints::Resize;
    return hints;
}

void tellWindowManager(QWindow *window, bool resizable) {
#if QT_CONFIG(xcb)
    // The offscreen platform answers to the X11 interface too, without a connection.
    if (!window || !window->handle() || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    static const char name[] = "_MOTIF_WM_HINTS";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, false, std::strlen(name), name), nullptr);
    if (!atom)
        return;
    const MotifHints hints = motifHints(window->flags(), resizable);
    // Format 32 with a count of 5 sends the struct as it lies in memory, so it must stay five
    // 32-bit fields in the property's order.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), atom->atom,
                        atom->atom, 32, 5, &hints);
    // Requests wait in a buffer until flushed. The reply was allocated by xcb and is the caller's
    // to free.
    xcb_flush(connection);
    std::free(atom);
#else
    Q_UNUSED(window);
    Q_UNUSED(resizable);
#endif
}

} // namespace WindowFrame
