#pragma once

#include <vector>

#include <QAbstractTableModel>

#include "record/runrecord.h"

// The recorded runs as the history window lists them, newest first: one row per run, its state
// and counts kept as the record has them and made into text only for display.
class RunListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Started, Folder, Galleries, Saved, Failed, Reused, Suspect, State, ColumnCount };

    explicit RunListModel(QObject *parent = nullptr);

    void setRuns(std::vector<RunRecord::RunOverview> runs);
    const RunRecord::RunOverview &run(int row) const { return m_runs[size_t(row)]; }
    // The row of the run with this id, or -1.
    int rowOf(qint64 id) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<RunRecord::RunOverview> m_runs;
};
