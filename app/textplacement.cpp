#include "app/textplacement.h"

#include <cmath>

#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextLayout>

namespace {
qreal lineAscent(const QString &text, const QFont &font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    return line.isValid() && !text.isEmpty() ? line.ascent() : QFontMetricsF(font).ascent();
}
} // namespace

namespace TextPlacement {

int baseline(const QLabel *label) {
    // A top-aligned label draws its line from the top of its contents, after the font's leading.
    const qreal leading = std::ceil(qMax(0.0, QFontMetricsF(label->font()).leading()));
    return label->y() + label->contentsRect().top() +
           int(std::lround(leading + lineAscent(label->text(), label->font())));
}

void alignBaseline(QLabel *value, QLabel *label) {
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    value->move(value->x(), value->y() + baseline(label) - baseline(value));
}

void centreVertically(QLineEdit *edit) {
    // QLineEdit centres a line by the height of all its fonts but puts the baseline where the
    // widget's own font would have it, so Chinese text sits high and jumps when the first
    // character is typed. Top-aligned, the baseline depends only on the margin set here.
    edit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    edit->setTextMargins(0, 0, 0, 0);
    QStyleOptionFrame frame;
    frame.initFrom(edit);
    frame.rect = edit->rect();
    frame.lineWidth =
        edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, edit) : 0;
    frame.midLineWidth = 0;
    frame.features = QStyleOptionFrame::None;
    const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &frame, edit);
    const QFontMetricsF metrics(edit->font());
    // QLineEdit keeps one pixel above a top-aligned line.
    const qreal topBaseline = contents.top() + 1 + QFontMetrics(edit->font()).ascent();
    // An ideograph and a capital together: the middle of their ink goes to the middle of the field.
    const qreal inkMiddle = metrics.tightBoundingRect(QStringLiteral("图H")).center().y();
    const qreal wanted = contents.top() + contents.height() / 2.0 - inkMiddle;
    edit->setTextMargins(0, int(std::lround(wanted - topBaseline)), 0, 0);
}

} // namespace TextPlacement
