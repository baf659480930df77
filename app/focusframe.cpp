/*
 * Draws a rounded outline around the watched control that has the focus. Events on the controls
 * queue follow(), which picks the control, then places and stacks the frame, and paintEvent()
 * draws it. The controls must be direct children of the panel, since their geometry is used
 * unconverted and stacking works only between siblings.
 */
#include "app/focusframe.h"

#include <QEvent>
#include <QPainter>

FocusFrame::FocusFrame(QWidget *panel, const QList<QWidget *> &controls, QColor colour, int thickness)
    : QWidget(panel), m_controls(controls), m_colour(colour), m_thickness(thickness) {
    setObjectName(QStringLiteral("focusFrame"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    for (QWidget *control : m_controls)
        control->installEventFilter(this);
}

bool FocusFrame::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Hide:
    case QEvent::EnabledChange:
        // After the event has taken effect: hasFocus() answers as it will be.
        QMetaObject::invokeMethod(this, &FocusFrame::follow, Qt::QueuedConnection);
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void FocusFrame::follow() {
    // Forgotten first, so that the frame hides when no visible control has the focus.
    m_framed = nullptr;
    for (QWidget *control : std::as_const(m_controls))
        if (control->hasFocus() && control->isVisible())
            m_framed = control;
    if (!m_framed) {
        hide();
        return;
    }
    // One pixel of the panel between the control and the frame, so that neither hides the other.
    const int margin = m_thickness + 1;
    // With a thickness of 2 the margin is 3: a 100 by 20 control gets a 106 by 26 frame.
    setGeometry(m_framed->geometry().adjusted(-margin, -margin, margin, margin));
    stackUnder(m_framed);
    show();
    update();
}

void FocusFrame::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_colour, m_thickness);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // A pen straddles its path, so half its width keeps the stroke inside the widget.
    const qreal inset = m_thickness / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), m_thickness + 1.0,
                            m_thickness + 1.0);
}
