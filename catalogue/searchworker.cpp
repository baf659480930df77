/*
 * Searches the catalogue on a pool thread and sends the result to the callbacks in pieces. start()
 * gives the worker a job that gets the index, turns the matches into rows and reports them batch
 * by batch, then reports the end; an error while reading or searching is reported through `failed`
 * instead, and nothing follows it.
 */
#include "catalogue/searchworker.h"

#include <algorithm>

#include "catalogue/catalogue.h"
#include "catalogue/galleryrules.h"
#include "platform/cancelled.h"
#include "platform/jettable.h"

SearchWorker::SearchWorker(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue, QString keyword,
                           Callbacks callbacks)
    : m_catalogue(std::move(catalogue)), m_keyword(std::move(keyword)), m_callbacks(std::move(callbacks)),
      m_worker(pool) {}

void SearchWorker::start() {
    // The job outlives this object when cancelled, so it holds copies, never `this`.
    m_worker.start(
        [catalogue = m_catalogue, keyword = m_keyword, callbacks = m_callbacks](Worker::Context &context) {
            std::shared_ptr<const CatalogueIndex> index;
            GalleryListing listing;
            try {
                index = catalogue->index(context.stopToken());
                listing = listGalleries(index->searchGalleries(keyword));
            } catch (const Cancelled &) {
                // Passed on before the handlers below could turn a cancelled search into a
                // `failed` message.
                throw;
            } catch (const JetError &e) {
                context.report([callbacks, message = e.message()] { callbacks.failed(message); });
                return;
            } catch (const std::exception &e) {
                context.report([callbacks, message = QString::fromLocal8Bit(e.what())] {
                    callbacks.failed(QStringLiteral("搜索失败：%1").arg(message));
                });
                return;
            }
            auto &rows = listing.rows;
            // 4500 rows go out as 2000, 2000 and 500; with no rows the loop is skipped and
            // `finished` is still reported.
            for (size_t start = 0; start < rows.size() && !context.stopRequested(); start += batchSize) {
                const size_t end = std::min(rows.size(), start + batchSize);
                std::vector<ListedGallery> batch(std::make_move_iterator(rows.begin() + long(start)),
                                                 std::make_move_iterator(rows.begin() + long(end)));
                // `mutable` lets the captured batch be moved on to the callback; in a const
                // closure it would be copied.
                context.report([callbacks, batch = std::move(batch)]() mutable {
                    callbacks.rowsFound(std::move(batch));
                });
            }
            context.report([callbacks, index] { callbacks.finished(index); });
        });
}
