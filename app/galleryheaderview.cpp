/*
 * Completes the base class's painting: after the real sections are drawn, the strip right of the
 * last column is drawn as one more section in the same style, and the last real section is told
 * that it has a neighbour.
 */
#include "app/galleryheaderview.h"

#include <QPainter>
#include <QStyleOptionHeader>

void GalleryHeaderView::initStyleOptionForIndex(QStyleOptionHeader *option, int logicalIndex) const {
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    // The empty section after it makes the last column a middle one, with its separator drawn.
    if (option->position == QStyleOptionHeader::End)
        option->position = QStyleOptionHeader::Middle;
    else if (option->position == QStyleOptionHeader::OnlyOneSection)
        option->position = QStyleOptionHeader::Beginning;
}

void GalleryHeaderView::paintEvent(QPaintEvent *event) {
    QHeaderView::paintEvent(event);
    // The last column's right edge in viewport coordinates: sections 500 wide scrolled by 100 end
    // at 400, which leaves 200 to fill in a viewport of 600.
    const int end = length() - offset();
    const int width = viewport()->width();
    if (count() == 0 || end >= width)
        return;
    QPainter painter(viewport());
    QStyleOptionHeader option;
    initStyleOption(&option);
    option.rect = QRect(end, 0, width - end, viewport()->height());
    option.section = count();
    option.position = QStyleOptionHeader::End;
    style()->drawControl(QStyle::CE_Header, &option, &painter, this);
}
