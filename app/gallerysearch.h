#pragma once

#include <memory>

#include <QObject>
#include <QString>

class Catalogue;
class GalleryListModel;
class SearchWorker;
class WorkerPool;

// Runs queries against a gallery list: each query clears the list and fills it from a new search
// worker. A newer query supersedes one still running, whose rows never reach the list; nothing
// here waits for a worker.
class GallerySearch : public QObject {
    Q_OBJECT

public:
    GallerySearch(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue, GalleryListModel &list,
                  QObject *parent = nullptr);
    ~GallerySearch() override;

    void query(const QString &keyword);
    bool isRunning() const { return m_running; }
    // Cancels the search still running, if any; nothing more of it arrives.
    void cancel();

signals:
    void started();
    void finished();
    void failed(const QString &message);

private:
    WorkerPool &m_pool;
    std::shared_ptr<const Catalogue> m_catalogue;
    GalleryListModel &m_list;
    std::unique_ptr<SearchWorker> m_worker;
    bool m_running = false;
};
