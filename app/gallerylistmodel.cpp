/*
 * Feeds the list's cells, headings and tooltips from m_rows, with failures, suspects and run
 * folders kept beside it in hashes keyed by row number. Those keys stay valid because rows are
 * only appended at the end or cleared all together. Reports about a row change its status cell or
 * its tooltip lines, and the progress bar's two numbers are kept apart from the rows.
 */
#include "app/gallerylistmodel.h"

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
    // Enough to see what went wrong without covering the screen.
    const auto listed = [](const QString &heading, const QStringList &pictures) {
        constexpr qsizetype kShown = 20;
        QStringList lines{heading};
        lines += pictures.mid(0, kShown);
        // Of 25 pictures the tip gets the heading, the first 20 and a closing line that gives the
        // total of 25.
        if (pictures.size() > kShown)
            lines << QStringLiteral("……共 %1 张").arg(pictures.size());
        return lines;
    };
    // value() gives an empty list for a row without suspects, and the heading alone would remain,
    // so both uses below ask contains() first.
    const QStringList suspects =
        role == Qt::ToolTipRole && index.column() == Status
            ? listed(QStringLiteral("疑似占位图（同一服务器对不同的地址给出了同样的图片）："),
                     m_suspects.value(index.row()))
            : QStringList();
    // Tested before the failures: a row that has saved something and is not in the Failed state
    // shows its saved count here, followed by its suspects.
    if (role == Qt::ToolTipRole && index.column() == Status &&
        r.progress.state != GalleryProgress::State::Failed && r.progress.lastSaved >= 0) {
        // "√ 4" is the last saved picture's place, which reads as "4 of 5": the tip says it plainly.
        QStringList lines{QStringLiteral("已保存 %1 张，共 %2 张")
                              .arg(QString::number(r.progress.saved), QString::number(r.progress.pictures))};
        if (m_suspects.contains(index.row()))
            lines += suspects;
        return lines.join(QLatin1Char('\n'));
    }
    if (role == Qt::ToolTipRole && index.column() == Status && m_failures.contains(index.row())) {
        QStringList lines = listed(QStringLiteral("失败的图片："), m_failures[index.row()]);
        if (m_suspects.contains(index.row()))
            lines += suspects;
        return lines.join(QLatin1Char('\n'));
    }
    // The tip repeats the cell's text on purpose: GalleryItemDelegate compares the two and, where
    // they are equal, shows the tip only if the cell cuts the text.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case Number:
            return QString::number(r.number);
        case Title:
            return r.title;
        case Count:
            return r.count;
        case Status:
            return statusText(r.progress);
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
    // setProgress(), addFailure() and addSuspect() call this for its exception alone, before they
    // touch anything by row number.
    if (index < 0 || index >= int(m_rows.size()))
        throw std::out_of_range("gallery list row " + std::to_string(index) + " does not exist");
    return m_rows[size_t(index)];
}

void GalleryListModel::clear() {
    beginResetModel();
    m_rows.clear();
    m_rows.shrink_to_fit();
    // What is keyed by row goes in the same reset, or the next list's row 0 would show the
    // failures of this one's.
    m_failures.clear();
    m_suspects.clear();
    m_runFolders.clear();
    m_pictures = 0;
    endResetModel();
    emit countersChanged(galleriesCounter(), picturesCounter());
}

void GalleryListModel::appendRows(const std::vector<ListedGallery> &rows) {
    if (rows.empty())
        return;
    const int first = int(m_rows.size());
    // The last row is inclusive: 3 rows added to 10 are announced as 10 to 12. An empty batch has
    // no such range, hence the return above.
    beginInsertRows({}, first, first + int(rows.size()) - 1);
    m_rows.insert(m_rows.end(), rows.begin(), rows.end());
    // A count that cannot be parsed adds nothing to the total; its row is still listed with the
    // text as it came.
    for (const ListedGallery &r : rows)
        m_pictures += parseGalleryCount(r.count).value_or(0);
    endInsertRows();
    emit countersChanged(galleriesCounter(), picturesCounter());
}

void GalleryListModel::setProgress(int index, const GalleryProgress &progress) {
    // Throws for a bad index before the unchecked access below.
    row(index);
    m_rows[size_t(index)].progress = progress;
    const QModelIndex cell = this->index(index, Status);
    emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::ToolTipRole});
}

void GalleryListModel::resetRows(const QList<int> &rows) {
    for (int r : rows) {
        if (r < 0 || r >= int(m_rows.size()))
            continue;
        m_failures.remove(r);
        m_suspects.remove(r);
        m_runFolders.remove(r);
        // A row still in its initial state is not announced, so resetting a long list repaints
        // only what changed.
        if (m_rows[size_t(r)].progress != GalleryProgress()) {
            m_rows[size_t(r)].progress = {};
            const QModelIndex cell = index(r, Status);
            emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::ToolTipRole});
        }
    }
}

void GalleryListModel::setRunFolder(const QList<int> &rows, const QString &runFolder) {
    // A row that already has a folder gets the new one in its place, so each row speaks of one
    // run.
    for (int r : rows)
        if (r >= 0 && r < int(m_rows.size()))
            m_runFolders.insert(r, runFolder);
}

QStringList GalleryListModel::runFolders() const {
    // Rows of one run share a folder and the hash has no order: rows 0 and 3 in the same folder
    // give it once, in a sorted list.
    QStringList folders(m_runFolders.cbegin(), m_runFolders.cend());
    folders.sort();
    folders.removeDuplicates();
    return folders;
}

void GalleryListModel::forgetRunFolders(const QStringList &gone) {
    // Collected first, because resetRows() removes entries from the hash this loop walks.
    QList<int> rows;
    for (auto it = m_runFolders.cbegin(); it != m_runFolders.cend(); ++it)
        if (gone.contains(it.value()))
            rows << it.key();
    resetRows(rows);
}

void GalleryListModel::addFailure(int row, int position, const QString &url, const QString &reason) {
    // Checked first, as the hash would otherwise make an entry for a row that does not exist.
    this->row(row);
    m_failures[row] << QStringLiteral("第 %1 张：%2　%3").arg(QString::number(position + 1), reason, url);
}

void GalleryListModel::addSuspect(int row, int position, const QString &url) {
    this->row(row);
    m_suspects[row] << QStringLiteral("第 %1 张：%2").arg(QString::number(position + 1), url);
}

void GalleryListModel::resetProgress(int maximum) {
    m_progressValue = 0;
    // A negative maximum counts as 0, and with 0 the steps below leave the value where it is.
    m_progressMaximum = qMax(0, maximum);
    emit progressChanged(m_progressValue, m_progressMaximum);
}

void GalleryListModel::stepProgress() {
    // Steps beyond the maximum are ignored, though the signal is still sent.
    if (m_progressValue < m_progressMaximum)
        ++m_progressValue;
    emit progressChanged(m_progressValue, m_progressMaximum);
}
