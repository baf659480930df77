#pragma once

#include <vector>

#include <QString>
#include <QThread>

#include "catalogue/galleryrow.h"

class GalleryDatabase;

// The search worker: asks the catalogue for the galleries whose title holds the keyword and
// hands the list rows over in batches. One search per worker; interruption ends it between
// batches.
class chaxun : public QThread {
    Q_OBJECT

public:
    chaxun(GalleryDatabase &database, QString keyword, quint64 generation, QObject *parent = nullptr);

    quint64 generation() const { return m_generation; }

    static constexpr size_t batchSize = 2000;

signals:
    void rowsFound(quint64 generation, const std::vector<GalleryRow> &rows);
    void searchFinished(quint64 generation);
    void searchFailed(quint64 generation, const QString &message);

protected:
    void run() override { Execute(); }

private:
    void Execute();

    GalleryDatabase &m_database;
    const QString m_keyword;
    const quint64 m_generation;
};
