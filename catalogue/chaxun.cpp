/*
 * Runs one search on the worker thread and reports it through signals that carry the generation,
 * so a receiver can tell which search they belong to.
 */
#include "catalogue/chaxun.h"

#include <algorithm>

#include "catalogue/gallerydatabase.h"
#include "catalogue/galleryrules.h"
#include "platform/jettable.h"

chaxun::chaxun(GalleryDatabase &database, QString keyword, quint64 generation, QObject *parent)
    : QThread(parent), m_database(database), m_keyword(std::move(keyword)), m_generation(generation)
{
}

void chaxun::Execute()
{
    GalleryListing listing;
    try {
        listing = listGalleries(m_database.SearchGalleries(m_keyword));
    } catch (const JetError &e) {
        emit searchFailed(m_generation, e.message());
        return;
    } catch (const std::exception &e) {
        emit searchFailed(m_generation, QString::fromLocal8Bit(e.what()));
        return;
    }
    const auto &rows = listing.rows;
    // 4500 rows go out as 2000, 2000 and 500. No rows means no batch, but searchFinished is still
    // sent; an interrupted search sends neither searchFinished nor searchFailed.
    for (size_t start = 0; start < rows.size(); start += batchSize) {
        if (isInterruptionRequested())
            return;
        const size_t end = std::min(rows.size(), start + batchSize);
        emit rowsFound(m_generation, std::vector<GalleryRow>(rows.begin() + long(start), rows.begin() + long(end)));
    }
    emit searchFinished(m_generation);
}
