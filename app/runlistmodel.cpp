/*
 * Serves a vector of runs to Qt's views as a flat, read-only table. setRuns replaces the whole
 * vector at once, and data() turns the fields of a run into text each time a view asks. Row
 * numbers are positions in that vector, so they hold only until the next setRuns.
 */
#include "app/runlistmodel.h"

#include <QDir>

#include "record/runhistory.h"

RunListModel::RunListModel(QObject *parent) : QAbstractTableModel(parent) {}

// A reset makes views drop their current row and selection. To restore them, remember the run's id
// beforehand and look it up with rowOf afterwards.
void RunListModel::setRuns(std::vector<RunRecord::RunOverview> runs) {
    beginResetModel();
    m_runs = std::move(runs);
    endResetModel();
}

int RunListModel::rowOf(qint64 id) const {
    for (size_t r = 0; r < m_runs.size(); ++r)
        if (m_runs[r].id == id)
            return int(r);
    return -1;
}

int RunListModel::rowCount(const QModelIndex &parent) const {
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : int(m_runs.size());
}

int RunListModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant RunListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(m_runs.size()))
        return {};
    const RunRecord::RunOverview &r = m_runs[size_t(index.row())];
    // Relies on the enum's order: Galleries to Suspect, columns 2 to 6, are the counts and go to
    // the right. A new count column belongs between them.
    if (role == Qt::TextAlignmentRole)
        return index.column() >= Galleries && index.column() <= Suspect
                   ? int(Qt::AlignRight | Qt::AlignVCenter)
                   : int(Qt::AlignLeft | Qt::AlignVCenter);
    if (role == Qt::ToolTipRole && index.column() == Folder)
        return QDir::toNativeSeparators(r.folder);
    // A run without a valid finish time gets no tooltip here; it falls through to the role test
    // below and returns nothing.
    if (role == Qt::ToolTipRole && index.column() == State && r.finished.isValid())
        return QStringLiteral("结束于 %1").arg(localTimeText(r.finished));
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case Started:
        return localTimeText(r.started);
    case Folder:
        return QDir::toNativeSeparators(r.folder);
    case Galleries:
        return QString::number(r.galleries);
    case Saved:
        return QString::number(r.saved);
    case Failed:
        return QString::number(r.failed);
    case Reused:
        return QString::number(r.reused);
    case Suspect:
        return QString::number(r.suspect);
    case State:
        return runStateText(r.state);
    }
    return {};
}

QVariant RunListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Started:
        return QStringLiteral("开始时间");
    case Folder:
        return QStringLiteral("下载文件夹");
    case Galleries:
        return QStringLiteral("组图");
    case Saved:
        return QStringLiteral("已保存");
    case Failed:
        return QStringLiteral("失败");
    case Reused:
        return QStringLiteral("复用");
    case Suspect:
        return QStringLiteral("疑似占位");
    case State:
        return QStringLiteral("结果");
    }
    return {};
}
