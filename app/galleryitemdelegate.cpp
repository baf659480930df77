#include "app/galleryitemdelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include "app/gallerylistmodel.h"

void GalleryItemDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.column() == GalleryListModel::Number || index.column() == GalleryListModel::Count)
        option->displayAlignment = Qt::AlignRight | Qt::AlignVCenter;
}

void GalleryItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const {
    // The style frames the current cell, and only after a key moved the focus; the list selects
    // whole rows, so the frame goes around the current row whenever the list has the focus.
    QStyleOptionViewItem cell = option;
    cell.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, cell, index);
    const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
    if (!view || !view->hasFocus() || view->currentIndex().row() != index.row())
        return;
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->setPen(QPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Highlight), 1,
                         Qt::DotLine));
    const QRect r = option.rect;
    painter->drawLine(r.topLeft(), r.topRight());
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    if (index.column() == 0)
        painter->drawLine(r.topLeft(), r.bottomLeft());
    if (index.column() == index.model()->columnCount(index.parent()) - 1)
        painter->drawLine(r.topRight(), r.bottomRight());
    painter->restore();
}

bool GalleryItemDelegate::isCut(const QStyleOptionViewItem &option, const QModelIndex &index,
                                const QWidget *view) const {
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const QStyle *style = view ? view->style() : QApplication::style();
    // The margin the style keeps on either side of an item's text.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, view);
    return cell.fontMetrics.horizontalAdvance(cell.text) > text.width() - 2 * margin;
}

bool GalleryItemDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                                    const QStyleOptionViewItem &option, const QModelIndex &index) {
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        const QString tip = index.data(Qt::ToolTipRole).toString();
        if (tip == index.data(Qt::DisplayRole).toString()) {
            // As rich text, Qt wraps a tooltip instead of running a long title off the screen.
            if (isCut(option, index, view))
                QToolTip::showText(
                    event->globalPos(),
                    QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(tip.toHtmlEscaped()),
                    view->viewport(), view->visualRect(index));
            else
                QToolTip::hideText();
            event->accept();
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}
