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
    DownloadController(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue, GalleryListModel &list,
                       GallerySearch &search, QObject *parent = nullptr, Thumbnailer *thumbnailer = nullptr);
    ~DownloadController() override;

    Activity activity() const;
    bool isDownloading() const { return m_run != nullptr; }
    bool isClearing() const { return m_clearing != nullptr || m_counted; }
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
    bool retryRunFolder(const QString &runFolder, PicturePlaces only = {});
    // Clearing the cache, in two steps: what it would delete in `cacheRoot` is counted
    // (cacheCounted), and then deleted, or not; the activity is Clearing from the count to the end.
    // Run folders another program is writing are neither counted nor deleted.
    bool countCache(const QString &cacheRoot);
    bool clearCache(const QString &cacheRoot);
    void keepCache(); // the count was not followed by clearing
    // What else keeps an entry of the cache folder from being cleared, besides the runs the record
    // says another program is writing.
    void setKeep(CacheClearing::Keep keep) { m_keep = std::move(keep); }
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
    // What clearing would delete has been counted.
    void cacheCounted(const CacheClearing::Contents &contents);
    // Clearing has ended; `failures` names what could not be deleted.
    void cacheCleared(const QStringList &failures);

private:
    bool start(DownloadRun *run, const QList<int> &rows, Activity activity, bool thumbnails);
    void showOnRows(DownloadRun *run);
    // The list's rows that show the run's rows.
    QList<int> listRows(const QList<int> &runRows) const;
    void onGalleryPlanned(const QList<int> &runRows, const QString &title);
    void onRowProgress(int runRow, const GalleryProgress &progress);
    void onPictureFailed(const QList<int> &runRows, const QString &title, int position, const QString &url,
                         const QString &reason);
    void onPictureSuspected(const QList<int> &runRows, const QString &title, int position,
                            const QString &url);
    void onRunFinished(const DownloadSummary &summary);
    void onCacheCounted(const CacheClearing::Contents &contents);
    void onCacheCleared(const CacheClearing::Cleared &cleared);

    WorkerPool &m_pool;
    std::shared_ptr<const Catalogue> m_catalogue;
    GalleryListModel &m_list;
    GallerySearch &m_search;
    Thumbnailer *m_thumbnailer;
    DownloadRun::PictureLookup m_pictureLookup;
    DownloadRun *m_run = nullptr;
    Activity m_runActivity = Activity::None;
    QString m_runFolder; // of the running download, once it has one
    // A retry of a recorded run's folder: its rows are its galleries, shown on the list's rows of
    // the same titles (m_rowsOfRun, as each gallery begins).
    bool m_byTitle = false;
    QHash<int, QList<int>> m_rowsOfRun;
    std::unique_ptr<Worker> m_clearing;
    bool m_counted = false; // counted, and the answer not yet given
    CacheClearing::Keep m_keep;
};
