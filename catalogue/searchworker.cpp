#include "catalogue/searchworker.h"

#include <algorithm>

#include "catalogue/catalogue.h"
#include "catalogue/galleryrules.h"
#include "platform/jettable.h"

SearchWorker::SearchWorker(Catalogue &database, QString keyword, Callbacks callbacks)
    : m_database(database), m_keyword(std::move(keyword)), m_callbacks(std::move(callbacks)) {}

SearchWorker::~SearchWorker() {
    interrupt();
    if (m_thread.joinable())
        m_thread.join();
}

void SearchWorker::start() {
    m_thread = std::thread([this] { Execute(); });
}

void SearchWorker::Execute() {
    GalleryListing listing;
    try {
        listing = listGalleries(m_database.searchGalleries(m_keyword));
    } catch (const JetError &e) {
        m_callbacks.failed(e.message());
        return;
    } catch (const std::exception &e) {
        m_callbacks.failed(QString::fromLocal8Bit(e.what()));
        return;
    }
    const auto &rows = listing.rows;
    for (size_t start = 0; start < rows.size(); start += batchSize) {
        if (m_interrupted)
            break;
        const size_t end = std::min(rows.size(), start + batchSize);
        m_callbacks.rowsFound(
            std::vector<ListedGallery>(rows.begin() + long(start), rows.begin() + long(end)));
    }
    m_callbacks.finished();
}
