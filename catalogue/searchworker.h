#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QString>

#include "catalogue/listedgallery.h"
#include "platform/worker.h"

class Catalogue;
class CatalogueIndex;

// One search on a thread of the pool: reads the catalogue (or takes the index already read),
// lists the galleries whose title holds the keyword and hands the rows over in batches. The
// callbacks run on the creating thread, and a search that is not cancelled ends with `finished`
// (with the index it searched) or `failed` (with the reason). Cancelling or destroying it
// never waits; nothing arrives afterwards.
class SearchWorker {
public:
    struct Callbacks {
        std::function<void(std::vector<ListedGallery>)> rowsFound;
        std::function<void(std::shared_ptr<const CatalogueIndex>)> finished;
        std::function<void(QString)> failed;
    };

    SearchWorker(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue, QString keyword,
                 Callbacks callbacks);

    void start();
    void cancel() { m_worker.cancel(); }
    bool isRunning() const { return m_worker.isRunning(); }

    static constexpr size_t batchSize = 2000;

private:
    std::shared_ptr<const Catalogue> m_catalogue;
    const QString m_keyword;
    const Callbacks m_callbacks;
    Worker m_worker;
};
