/*
 * Holds the gallery list for a table view, along with each row's failed pictures, the running
 * picture total and a progress counter. Rows are only appended or all cleared, so a row number
 * stays valid as the key of m_failures until clear(). Changes to the rows are announced through
 * the model's own signals, while totals and progress have signals of their own.
 */
#include "catalogue/gallerylistmodel.h"

#include <stdexcept>

#include "catalogue/galleryrules.h"

GalleryListModel::GalleryListModel(QObject *parent) : QAbstractTableModel(parent) {}

int GalleryListModel::rowCount(const QModelIndex &parent) const {
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int GalleryListModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant GalleryListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const ListedGallery &r = m_rows[size_t(index.row())];
    // Other cells, and a status cell without failures, show their own text as the tooltip through
    // the branch below.
    if (role == Qt::ToolTipRole && index.column() == Status && m_failures.contains(index.row())) {
        // Enough to see what went wrong without covering the screen.
        constexpr qsizetype kShown = 20;
        const QStringList &failures = m_failures[index.row()];
        QStringList lines{QStringLiteral("失败的图片：")};
        // With 25 failures this lists the first 20, and the last line gives the full number, 25.
        lines += failures.mid(0, kShown);
        if (failures.size() > kShown)
            lines << QStringLiteral("……共 %1 张").arg(failures.size());
        return lines.join(QLatin1Char('\n'));
    }
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case Number:
            return QString::number(r.number);
        case Title:
            return r.title;
        case Count:
            return r.count;
        case Status:
            return r.status;
        }
    }
    return {};
}

QVariant GalleryListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Number:
        return QStringLiteral("序号");
    case Title:
        return QStringLiteral("组图名称");
    case Count:
        return QStringLiteral("数量");
    case Status:
        return QStringLiteral("状态");
    }
    return {};
}

const ListedGallery &GalleryListModel::row(int index) const {
    // Throws instead of returning a default, so the methods that change a row call this first as
    // their range check.
    if (index < 0 || index >= int(m_rows.size()))
        throw std::out_of_range("gallery list row " + std::to_string(index) + " does not exist");
    return m_rows[size_t(index)];
}

void GalleryListModel::clear() {
    beginResetModel();
    m_rows.clear();
    m_rows.shrink_to_fit();
    // The keys are row numbers, so failures left here would turn up on the rows of the next list.
    m_failures.clear();
    m_pictures = 0;
    endResetModel();
    emit countersChanged(galleriesCounter(), picturesCounter());
}

void GalleryListModel::appendRows(const std::vector<ListedGallery> &rows) {
    // The range given to beginInsertRows() includes its last row, so an empty batch would end
    // before it starts. Five rows added to ten are announced as 10 to 14.
    if (rows.empty())
        return;
    const int first = int(m_rows.size());
    beginInsertRows({}, first, first + int(rows.size()) - 1);
    m_rows.insert(m_rows.end(), rows.begin(), rows.end());
    // A count that cannot be parsed adds nothing to the total.
    for (const ListedGallery &r : rows)
        m_pictures += parseGalleryCount(r.count).value_or(0);
    endInsertRows();
    emit countersChanged(galleriesCounter(), picturesCounter());
}

void GalleryListModel::setStatus(int index, const QString &status) {
    // Called only for its range check; a bad index throws before anything is changed.
    row(index);
    m_rows[size_t(index)].status = status;
    const QModelIndex cell = this->index(index, Status);
    emit dataChanged(cell, cell, {Qt::DisplayRole});
}

void GalleryListModel::resetStatuses() {
    m_failures.clear();
    // Without rows there is no last cell to name in dataChanged.
    if (m_rows.empty())
        return;
    for (ListedGallery &r : m_rows)
        r.status = GalleryStatus::listed;
    emit dataChanged(index(0, Status), index(int(m_rows.size()) - 1, Status), {Qt::DisplayRole});
}

void GalleryListModel::addFailure(int row, int position, const QString &url, const QString &reason) {
    // An unknown row throws here, before m_failures could gain an entry for it. `position` counts
    // from 0 and is shown from 1.
    this->row(row);
    m_failures[row] << QStringLiteral("第 %1 张：%2　%3").arg(QString::number(position + 1), reason, url);
}

QStringList GalleryListModel::failuresOf(int row) const {
    return m_failures.value(row);
}

void GalleryListModel::resetProgress(int maximum) {
    m_progressValue = 0;
    // A negative maximum is taken as 0, which leaves stepProgress() nothing to count.
    m_progressMaximum = qMax(0, maximum);
    emit progressChanged(m_progressValue, m_progressMaximum);
}

void GalleryListModel::stepProgress() {
    // Steps beyond the maximum leave the value where it is, but the signal is sent all the same.
    if (m_progressValue < m_progressMaximum)
        ++m_progressValue;
    emit progressChanged(m_progressValue, m_progressMaximum);
}
