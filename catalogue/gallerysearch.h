#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "catalogue/chaxun.h"

class GalleryDatabase;
class GalleryList;

// Runs the Query command against a gallery list: each query clears the list and fills it from
// a new search worker. A newer query supersedes one still running, and rows of a superseded
// search never reach the list.
class GallerySearch : public QObject {
    Q_OBJECT

public:
    GallerySearch(GalleryDatabase &database, GalleryList &list, QObject *parent = nullptr);
    ~GallerySearch() override;

    void query(const QString &keyword);
    bool isRunning() const { return m_current != nullptr; }
    // Interrupts the running search and waits for its thread; for shutting down.
    void stop();

signals:
    void finished();
    void failed(const QString &message);

private:
    GalleryDatabase &m_database;
    GalleryList &m_list;
    quint64 m_generation = 0;
    QPointer<chaxun> m_current;
};
