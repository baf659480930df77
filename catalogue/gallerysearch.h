#pragma once

#include <map>
#include <memory>

#include <QObject>
#include <QString>

class Catalogue;
class GalleryListModel;
class UiThreadQueue;
class SearchWorker;

// Runs the Query command against a gallery list: each query clears the list and fills it from
// a new search worker. A newer query supersedes one still running, and rows of a superseded
// search never reach the list.
class GallerySearch : public QObject {
    Q_OBJECT

public:
    GallerySearch(Catalogue &database, GalleryListModel &list, QObject *parent = nullptr);
    ~GallerySearch() override;

    void query(const QString &keyword);
    bool isRunning() const { return m_running; }
    // Interrupts every search still running and waits for its thread; nothing more arrives.
    void stop();

signals:
    void finished();
    void failed(const QString &message);

private:
    void retire(quint64 generation);

    Catalogue &m_database;
    GalleryListModel &m_list;
    UiThreadQueue *m_queue;
    quint64 m_generation = 0;
    bool m_running = false;
    std::map<quint64, std::unique_ptr<SearchWorker>> m_workers;
};
