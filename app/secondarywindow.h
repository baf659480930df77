#pragma once

class QWidget;

// What the program's windows other than the main one share: where they open and the keys that
// close them.
namespace SecondaryWindow {

// Places `window`, not yet shown, centred over the window of `opener` and within the screen's
// room; left where it is without an opener on a screen.
void centreOver(QWidget *window, const QWidget *opener);

// Ctrl+W (and the platform's own keys for closing) close `window`; so does Esc, with `escape`.
void closeOnKeys(QWidget *window, bool escape);

} // namespace SecondaryWindow
