#include "catalogue/gallerysearch.h"

#include "catalogue/chaxun.h"
#include "catalogue/gallerylist.h"

GallerySearch::GallerySearch(GalleryDatabase &database, GalleryList &list, QObject *parent)
    : QObject(parent), m_database(database), m_list(list)
{
    qRegisterMetaType<std::vector<GalleryRow>>();
}

GallerySearch::~GallerySearch() { stop(); }

void GallerySearch::query(const QString &keyword)
{
    if (m_current)
        m_current->requestInterruption();
    const quint64 generation = ++m_generation;
    m_list.ClearRows();

    auto *worker = new chaxun(m_database, keyword, generation, this);
    m_current = worker;
    connect(worker, &chaxun::rowsFound, this, [this](quint64 g, const std::vector<GalleryRow> &rows) {
        if (g == m_generation)
            m_list.AddRows(rows);
    });
    connect(worker, &chaxun::searchFinished, this, [this](quint64 g) {
        if (g == m_generation) {
            m_current = nullptr;
            emit finished();
        }
    });
    connect(worker, &chaxun::searchFailed, this, [this](quint64 g, const QString &message) {
        if (g == m_generation) {
            m_current = nullptr;
            emit failed(message);
        }
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void GallerySearch::stop()
{
    ++m_generation;
    for (chaxun *worker : findChildren<chaxun *>()) {
        worker->requestInterruption();
        worker->wait();
    }
    m_current = nullptr;
}
