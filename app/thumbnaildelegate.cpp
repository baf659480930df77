/*
 * Draws one cell of the picture grid from what the model answers for its index, keeping no state
 * but the box size. ShownRole chooses between the pixmap and a coloured placeholder; the number
 * and the marks for suspicion, selection and focus are drawn around it. paint relies on the same
 * margins that cellSize adds up, so the two must change together.
 */
#include "app/thumbnaildelegate.h"

#include <QPainter>

#include "app/thumbnailmodel.h"

namespace {
constexpr int kMargin = 6;
constexpr int kNumberGap = 4;
} // namespace

ThumbnailDelegate::ThumbnailDelegate(QSize box, QObject *parent) : QStyledItemDelegate(parent), m_box(box) {}

// Width is the box plus a margin on both sides; height also adds the gap and one line of the font
// for the number. A box of 160 by 120 with a font 16 high gives 172 by 152.
QSize ThumbnailDelegate::cellSize(const QFont &font) const {
    return {m_box.width() + 2 * kMargin,
            m_box.height() + 2 * kMargin + kNumberGap + QFontMetrics(font).height()};
}

QSize ThumbnailDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    return cellSize(option.font);
}

void ThumbnailDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
    painter->save();
    const QRect cell = option.rect.adjusted(1, 1, -1, -1);
    const bool selected = option.state & QStyle::State_Selected;
    if (selected) {
        QColor fill = option.palette.color(QPalette::Highlight);
        fill.setAlpha(60);
        painter->setPen(option.palette.color(QPalette::Highlight));
        painter->setBrush(fill);
        painter->drawRoundedRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    // The cell was shrunk by one pixel, so taking one off the margin puts the box exactly kMargin
    // below the top of the view's rectangle.
    const QRect box(cell.left() + (cell.width() - m_box.width()) / 2, cell.top() + kMargin - 1, m_box.width(),
                    m_box.height());
    const auto shown = ThumbnailModel::Shown(index.data(ThumbnailModel::ShownRole).toInt());
    if (shown == ThumbnailModel::Shown::Thumbnail) {
        const QPixmap pixmap = index.data(Qt::DecorationRole).value<QPixmap>();
        // Measured in logical pixels: a pixmap 320 pixels wide at a ratio of 2 takes up 160 and is
        // centred by that width.
        const QSize size = pixmap.deviceIndependentSize().toSize();
        const QRect target(box.left() + (box.width() - size.width()) / 2,
                           box.top() + (box.height() - size.height()) / 2, size.width(), size.height());
        painter->drawPixmap(target, pixmap);
    } else {
        QColor fill(238, 238, 238), ink(110, 110, 110);
        QString headline;
        QString detail;
        switch (shown) {
        case ThumbnailModel::Shown::Failed:
            fill = QColor(250, 228, 226);
            ink = QColor(160, 40, 30);
            headline = QStringLiteral("下载失败");
            detail = index.data(ThumbnailModel::ProblemRole).toString();
            break;
        // Both texts stay empty while decoding, so the cell shows a plain light tile.
        case ThumbnailModel::Shown::Decoding:
            fill = QColor(244, 244, 244);
            break;
        default:
            headline = index.data(ThumbnailModel::ProblemRole).toString();
            break;
        }
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(box, 3, 3);
        painter->setPen(ink);
        const QRect text = box.adjusted(6, 6, -6, -6);
        // Only a failure sets a detail text. The area is split at half its height: the headline
        // rests on the middle and the reason wraps downwards from a quarter of a line below it.
        if (!detail.isEmpty()) {
            QFont bold = option.font;
            bold.setBold(true);
            painter->setFont(bold);
            const int line = QFontMetrics(bold).height();
            painter->drawText(text.adjusted(0, 0, 0, -text.height() / 2), Qt::AlignHCenter | Qt::AlignBottom,
                              headline);
            painter->setFont(option.font);
            painter->drawText(text.adjusted(0, text.height() / 2 + line / 4, 0, 0),
                              Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, detail);
        } else if (!headline.isEmpty()) {
            painter->drawText(text, Qt::AlignCenter | Qt::TextWordWrap, headline);
        }
    }
    painter->setFont(option.font);
    painter->setPen(option.palette.color(QPalette::Text));
    const QRect number(cell.left(), box.bottom() + kNumberGap, cell.width(),
                       cell.bottom() - box.bottom() - kNumberGap);
    QString caption = index.data(Qt::DisplayRole).toString();
    if (index.data(ThumbnailModel::SuspectRole).toBool()) {
        // Kept, but not to be taken for the picture asked for: framed and named in amber.
        const QColor amber(200, 120, 0);
        painter->setPen(QPen(amber, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(box).adjusted(1, 1, -1, -1));
        painter->setPen(amber);
        caption += QStringLiteral(" · 疑似占位图");
    }
    painter->drawText(number, Qt::AlignHCenter | Qt::AlignVCenter, caption);
    // A selected cell already has its solid outline, so the dotted one marks focus only where
    // there is no selection.
    if (option.state & QStyle::State_HasFocus && !selected) {
        painter->setPen(QPen(option.palette.color(QPalette::Highlight), 1, Qt::DotLine));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    painter->restore();
}
