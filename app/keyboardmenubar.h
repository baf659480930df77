#pragma once

#include <QMenuBar>
#include <QPointer>

// A menu bar of plain entries (no drop-down menus) that the keyboard reaches: enter() — F10 —
// lights its first entry and takes the focus; ← and → move between the entries, Enter or Space
// chooses one, Esc or F10 again hands the focus back to where it was.
class KeyboardMenuBar : public QMenuBar {
    Q_OBJECT

public:
    using QMenuBar::QMenuBar;

    void enter();
    void leave();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QPointer<QWidget> m_returnTo;
};
