/*
 * Holds at most one search worker and turns its callbacks into rows in the list and signals. The
 * end of a search clears m_running before its signal goes out, so a receiver that asks isRunning()
 * already gets false.
 */
#include "app/gallerysearch.h"

#include "app/gallerylistmodel.h"
#include "catalogue/catalogueindex.h"
#include "catalogue/searchworker.h"

GallerySearch::GallerySearch(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue,
                             GalleryListModel &list, QObject *parent)
    : QObject(parent), m_pool(pool), m_catalogue(std::move(catalogue)), m_list(list) {}

// Defined here because the unique_ptr needs the whole SearchWorker type, which the header only
// declares.
GallerySearch::~GallerySearch() = default;

void GallerySearch::cancel() {
    // Neither finished() nor failed() is emitted for a cancelled search.
    m_worker.reset();
    m_running = false;
}

void GallerySearch::query(const QString &keyword) {
    m_worker.reset();
    m_list.clear();

    SearchWorker::Callbacks callbacks;
    callbacks.rowsFound = [this](std::vector<ListedGallery> rows) { m_list.appendRows(rows); };
    callbacks.finished = [this](std::shared_ptr<const CatalogueIndex>) {
        m_running = false;
        emit finished();
    };
    callbacks.failed = [this](QString message) {
        m_running = false;
        emit failed(message);
    };
    m_worker = std::make_unique<SearchWorker>(m_pool, m_catalogue, keyword, std::move(callbacks));
    m_worker->start();
    m_running = true;
    emit started();
}
