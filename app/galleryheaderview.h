#pragma once

#include <QHeaderView>

// The gallery list's header, drawn across the whole width of the list: past the last column it
// goes on as an empty section, so no bare strip is left at its end, and every column keeps its
// own width and its separator.
class GalleryHeaderView : public QHeaderView {
    Q_OBJECT

public:
    explicit GalleryHeaderView(QWidget *parent = nullptr) : QHeaderView(Qt::Horizontal, parent) {}

protected:
    void paintEvent(QPaintEvent *event) override;
    void initStyleOptionForIndex(QStyleOptionHeader *option, int logicalIndex) const override;
};
