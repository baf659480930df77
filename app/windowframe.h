#pragma once

#include <QtCore/qnamespace.h>
#include <QtGlobal>

class QWindow;

// What a top-level window's frame offers, as an X11 window manager is told it in the window's
// _MOTIF_WM_HINTS. Qt writes them from the window flags but always adds the resize handles and
// the resize function, which makes some window managers offer to resize, and maximise, a window
// of fixed size.
namespace WindowFrame {
struct MotifHints {
    enum : quint32 { Functions = 1, Decorations = 2 };
    enum Function : quint32 {
        AllFunctions = 1,
        Resize = 2,
        Move = 4,
        Minimize = 8,
        Maximize = 16,
        Close = 32
    };
    enum Decoration : quint32 {
        AllDecorations = 1,
        Border = 2,
        ResizeHandle = 4,
        Title = 8,
        Menu = 16,
        MinimizeButton = 32,
        MaximizeButton = 64
    };
    quint32 flags = 0;
    quint32 functions = 0;
    quint32 decorations = 0;
    qint32 inputMode = 0;
    quint32 status = 0;
};

// The hints for a window with `flags`; a window that is not `resizable` gets neither resize
// handles nor the resize function.
MotifHints motifHints(Qt::WindowFlags flags, bool resizable);
// Writes the hints onto the window's native window under X11; elsewhere the flags are all the
// window system receives. Call it once the native window exists and before it is mapped.
void tellWindowManager(QWindow *window, bool resizable);
} // namespace WindowFrame
