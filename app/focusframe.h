#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QWidget>

// A clear frame around whichever of some controls has the keyboard focus, drawn on their parent
// just outside them: on a dark panel the style's own mark of focus, a faint line, is lost.
class FocusFrame : public QWidget {
    Q_OBJECT

public:
    FocusFrame(QWidget *panel, const QList<QWidget *> &controls, QColor colour, int thickness);

    // The control framed now, if any.
    QWidget *framed() const { return m_framed; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow();

    QList<QWidget *> m_controls;
    QColor m_colour;
    int m_thickness;
    QPointer<QWidget> m_framed;
};
