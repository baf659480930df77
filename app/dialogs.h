#pragma once

#include <deque>
#include <functional>

#include <QMessageBox>
#include <QObject>
#include <QPointer>

// The message boxes of one window, shown one at a time and on top of it: each is transient for
// the window and window-modal, raised and given the focus, so Enter and Esc act on it and not on
// the window behind. A box asked for while another is open waits its turn; none shows before the
// window itself is on screen. Nothing here opens a nested event loop: the answer comes back
// through a function.
class Dialogs : public QObject {
    Q_OBJECT

public:
    using Answered = std::function<void(QMessageBox::StandardButton)>;

    // The dialogs of `widget`'s window, made when first asked for; they go with the window.
    static Dialogs &of(QWidget *widget);

    // Shows `box` (which the dialogs now own) when its turn comes; `answered` runs with the button
    // that closed it. Answers the box, so that a caller can name it or withdraw it.
    QMessageBox *show(QMessageBox *box, Answered answered = {});
    // A box with one OK button and no icon.
    QMessageBox *notice(const QString &caption, const QString &text, std::function<void()> dismissed = {});
    // An error: the program's title as the caption and the critical icon.
    QMessageBox *error(const QString &text);
    // A box with 确定 (the default) and 取消 and no icon; `agreed` runs on 确定 only.
    QMessageBox *ask(const QString &caption, const QString &text, std::function<void()> agreed);
    // A question that no longer applies goes, shown or waiting, without an answer.
    void withdraw(QMessageBox *box);

    // The box on screen now, if any.
    QMessageBox *shown() const { return m_shown; }
    int waiting() const;

    // How wide a box must be for the window manager to write `caption` out in its title bar, beside
    // the frame's icon and buttons.
    static int widthForCaption(const QString &caption, const QFont &font);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit Dialogs(QWidget *window);
    void showNext();
    void finished(QMessageBox *box, int result);

    QWidget *m_window;
    std::deque<QPointer<QMessageBox>> m_waiting;
    QPointer<QMessageBox> m_shown;
};
