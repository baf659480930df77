#pragma once

#include <memory>
#include <vector>

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app/cacheclearing.h"
#include "download/downloadrun.h"

class Catalogue;
class GalleryListModel;
class GallerySearch;
class Thumbnailer;
class Worker;
class WorkerPool;

// The main window's one activity at a time, without a widget: a download of listed rows, a retry
// (of rows, or of a recorded run's folder) or clearing the cache, and the run it has going. The
// list's rows hear how the run's galleries go; the window hears when an activity starts and ends
// and says what it has to say.
class DownloadController : public QObject {
    Q_OBJECT

public:
    enum class Activity { None, Download, Retry, Clearing };

    // The catalogue and the pool outlive the controller. A run whose settings ask for thumbnails
    // hands each picture it saves to `thumbnailer`, when there is one.
    DownloadController(WorkerPool &pool, Catalogue &catalogue, GalleryListModel &list, GallerySearch &search,
                       QObject *parent = nullptr, Thumbnailer *thumbnailer = nullptr);
    ~DownloadController() override;

    Activity activity() const;
    bool isDownloading() const { return m_run != nullptr; }
    bool isClearing() const { return m_clearing != nullptr; }
    // The list is not being filled or emptied: its rows are the ones a download may take.
    bool listSettled() const;
    // Why no activity can start now, in the user's words; empty when one can.
    QString busyReason() const;
    DownloadRun *run() const { return m_run; }

    // Where a download finds each gallery's pictures instead of the catalogue, so a test can point
    // a listed gallery at its own server. Unset, the catalogue answers.
    void setPictureLookup(DownloadRun::PictureLookup lookup) { m_pictureLookup = std::move(lookup); }

    // Each starts its activity unless another is going on or the list is being filled, and says
    // whether it did.
    bool download(std::vector<DownloadRow> rows);
    bool retryRows(std::vector<DownloadRow> rows);
    bool retryRunFolder(const QString &runFolder);
    // Deletes everything in `cacheRoot` but the run folders another program is writing.
    bool clearCache(const QString &cacheRoot);
    // The run is asked to stop, as by 停止; finished follows.
    void stop();
    // Everything going on is dropped without a word: the run is aborted, its reports and a
    // clearing's answer never come.
    void abandon();

signals:
    void activityChanged();
    // A run has started; it is the controller's and goes once it has finished.
    void runStarted(DownloadRun *run);
    // A run has ended; `retry` when it was a retry.
    void runFinished(const DownloadSummary &summary, bool retry);
    // Clearing has ended; `failures` names what could not be deleted.
    void cacheCleared(const QStringList &failures);

private:
    bool start(DownloadRun *run, const QList<int> &rows, Activity activity, bool thumbnails);
    void showOnRows(DownloadRun *run);
    void onRunFinished(const DownloadSummary &summary);
    void onCacheCleared(const CacheClearing::Cleared &cleared);

    WorkerPool &m_pool;
    Catalogue &m_catalogue;
    GalleryListModel &m_list;
    GallerySearch &m_search;
    Thumbnailer *m_thumbnailer;
    DownloadRun::PictureLookup m_pictureLookup;
    DownloadRun *m_run = nullptr;
    Activity m_runActivity = Activity::None;
    QString m_runFolder; // of the running download, once it has one
    std::unique_ptr<Worker> m_clearing;
};
