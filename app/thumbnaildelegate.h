#pragma once

#include <QSize>
#include <QStyledItemDelegate>

// Paints a grid cell: the thumbnail centred in a box of fixed size, or a placeholder telling
// why there is none, and the picture's number below.
class ThumbnailDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // `box`: the thumbnail's largest size in logical pixels.
    explicit ThumbnailDelegate(QSize box, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize cellSize(const QFont &font) const;

private:
    QSize m_box;
};
