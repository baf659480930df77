#pragma once

#include <QStyledItemDelegate>

// Draws the gallery list's cells: numbers against the right edge of their column, a frame around
// the current row while the list has the focus, and a cell's own text as its tooltip only where
// the cell cuts it short. A tooltip that says something else than the cell is always shown.
class GalleryItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    bool isCut(const QStyleOptionViewItem &option, const QModelIndex &index, const QWidget *view) const;
};
