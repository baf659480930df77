#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <QString>

#include "catalogue/listedgallery.h"

class Catalogue;

// The search worker: asks the catalogue for the galleries whose title holds the keyword and
// hands the list rows over in batches, on a thread of its own. One search per worker;
// interruption ends it between batches. The callbacks run on the worker's thread, and every
// search ends with `finished` or `failed`.
class SearchWorker {
public:
    struct Callbacks {
        std::function<void(std::vector<ListedGallery>)> rowsFound;
        std::function<void()> finished;
        std::function<void(QString)> failed;
    };

    SearchWorker(Catalogue &database, QString keyword, Callbacks callbacks);
    ~SearchWorker(); // interrupts and waits
    SearchWorker(const SearchWorker &) = delete;
    SearchWorker &operator=(const SearchWorker &) = delete;

    void start();
    void interrupt() { m_interrupted = true; }

    static constexpr size_t batchSize = 2000;

private:
    void Execute();

    Catalogue &m_database;
    const QString m_keyword;
    const Callbacks m_callbacks;
    std::atomic<bool> m_interrupted{false};
    std::thread m_thread;
};
