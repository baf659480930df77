/*
 * Runs keyword searches against one list model, a newer query replacing the one before. query()
 * interrupts the workers it still holds, takes a new generation number and starts a worker whose
 * callbacks post closures to m_queue; a closure carries its number and touches the list or
 * m_running only while that number is current. retire() drops a worker that reported its end, and
 * stop(), which the destructor also calls, drops them all.
 */
#include "catalogue/gallerysearch.h"

#include "catalogue/gallerylistmodel.h"
#include "catalogue/searchworker.h"
#include "platform/uithreadqueue.h"

GallerySearch::GallerySearch(Catalogue &database, GalleryListModel &list, QObject *parent)
    : QObject(parent), m_database(database), m_list(list), m_queue(new UiThreadQueue(this)) {}

GallerySearch::~GallerySearch() {
    stop();
}

void GallerySearch::query(const QString &keyword) {
    for (auto &[generation, worker] : m_workers)
        worker->interrupt();
    const quint64 g = ++m_generation;
    m_list.clear();
    m_running = true;

    SearchWorker::Callbacks callbacks;
    callbacks.rowsFound = [this, g](std::vector<ListedGallery> rows) {
        m_queue->post([this, g, rows = std::move(rows)] {
            if (g == m_generation)
                m_list.appendRows(rows);
        });
    };
    callbacks.finished = [this, g] {
        m_queue->post([this, g] {
            retire(g);
            if (g == m_generation) {
                // Cleared before the signal, so a slot that calls query() from finished() leaves
                // m_running true.
                m_running = false;
                emit finished();
            }
        });
    };
    callbacks.failed = [this, g](QString message) {
        m_queue->post([this, g, message] {
            retire(g);
            if (g == m_generation) {
                m_running = false;
                emit failed(message);
            }
        });
    };
    auto worker = std::make_unique<SearchWorker>(m_database, keyword, std::move(callbacks));
    worker->start();
    m_workers.emplace(g, std::move(worker));
}

void GallerySearch::retire(quint64 generation) {
    // Workers that were superseded and then interrupted never report back; they are reaped
    // here as well once they are done, or at stop().
    m_workers.erase(generation);
}

void GallerySearch::stop() {
    // Closures already queued now carry an old number and add no rows.
    ++m_generation;
    m_workers.clear(); // each one interrupts and joins
    m_running = false;
}
