#pragma once

#include <vector>

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QStringList>

#include "catalogue/listedgallery.h"

// The rows of galleries the user sees, the two counters above them and the progress bar below
// them. Lives on the user-interface thread; workers reach it only through reports that run
// there, so their updates take effect in the order they were made.
class GalleryListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Number, Title, Count, Status, ColumnCount };

    explicit GalleryListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const ListedGallery &row(int index) const; // throws std::out_of_range
    QString title(int index) const { return row(index).title; }
    const std::vector<ListedGallery> &rows() const { return m_rows; }

    QString galleriesCounter() const { return QString::number(m_rows.size()); }
    QString picturesCounter() const { return QString::number(m_pictures); }
    qint64 pictures() const { return m_pictures; }

    int progressValue() const { return m_progressValue; }
    int progressMaximum() const { return m_progressMaximum; }

public slots:
    // Removes every row and sets both counters to "0".
    void clear();
    // Appends rows in one insertion; the counters grow with them.
    void appendRows(const std::vector<ListedGallery> &rows);
    void setProgress(int index, const GalleryProgress &progress); // throws std::out_of_range
    // These rows back to " - ", with the failures reported for them forgotten: a new run shows
    // nothing of an earlier one on the rows it fetches. Rows out of range are passed over.
    void resetRows(const QList<int> &rows);
    // A picture of the row's gallery that was not saved: shown when the pointer rests on its status.
    void addFailure(int index, int position, const QString &url, const QString &reason);
    // A saved picture of the row's gallery suspected to be the host's stand-in: shown there too.
    void addSuspect(int index, int position, const QString &url);
    // The run folder the rows' pictures went to, as a run begins their gallery.
    void setRunFolder(const QList<int> &rows, const QString &runFolder);
    // Every run folder the rows' statuses speak of.
    QStringList runFolders() const;
    // The rows whose pictures were in these folders back to " - ": the folders are gone.
    void forgetRunFolders(const QStringList &gone);
    void resetProgress(int maximum);
    void stepProgress();

signals:
    void countersChanged(const QString &galleries, const QString &pictures);
    void progressChanged(int value, int maximum);

private:
    std::vector<ListedGallery> m_rows;
    QHash<int, QStringList> m_failures; // by row
    QHash<int, QStringList> m_suspects; // by row
    QHash<int, QString> m_runFolders;   // by row, for the rows a run has begun
    qint64 m_pictures = 0;
    int m_progressValue = 0;
    int m_progressMaximum = 10;
};
