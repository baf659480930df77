#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>

#include "catalogue/listedgallery.h"
#include "download/downloadtypes.h"
#include "platform/worker.h"
#include "record/downloadplan.h"

class Catalogue;
struct DownloadEvent;
struct RunReport;
struct RunInput;

// What to fetch again: the pictures a recorded run did not save (they failed, or the run was
// stopped or killed before them), into the same folders and file names.
struct RetryRequest {
    // The newest recorded run of each row's title; both rows of a title listed twice show it.
    std::vector<DownloadRow> rows;
    // Or every gallery of the run recorded in this folder (rows then number its galleries).
    QString runFolder;
    // Of that run, only these pictures (a repair of files found missing or changed); empty: all
    // it did not save.
    PicturePlaces only = {};
};

// One download run as its starter sees it: every picture of the given rows into a new run
// folder under "CaChe" in the working directory, or a retry of what an earlier run did not save.
// The run itself (RunEngine) works on a thread of the pool, keeps the record of what it does and
// never touches the gallery list or a widget: it reports only through these signals, emitted on
// the thread that created the run, in the order the list must receive them, so they can be
// connected straight to the list. finished() comes exactly once, however the run ends.
class DownloadRun : public QObject {
    Q_OBJECT

public:
    // A gallery's picture URLs, in catalogue order, NULL kept. May throw JetError.
    using PictureLookup = std::function<std::vector<std::optional<QString>>(const QString &title)>;

    // Pictures as the catalogue has them when the run starts (read again only if the file has
    // changed since it was last read). The run's job holds the catalogue.
    DownloadRun(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue, QString workingDirectory,
                std::vector<DownloadRow> rows, DownloadSettings settings = {}, QObject *parent = nullptr);
    DownloadRun(WorkerPool &pool, PictureLookup pictures, QString workingDirectory,
                std::vector<DownloadRow> rows, DownloadSettings settings = {}, QObject *parent = nullptr);
    DownloadRun(WorkerPool &pool, RetryRequest retry, DownloadSettings settings = {},
                QObject *parent = nullptr);
    ~DownloadRun() override; // a run still going is stopped and its reports dropped; never waits

    void start();
    // Transfers in flight are aborted and their partial files removed; pictures already saved
    // stay. finished() follows promptly with `stopped` set. Never waits.
    void stop();
    bool isRunning() const { return m_running; }

signals:
    void runFolderReady(const QString &path);
    // How many pictures the run fetches in all, once it knows.
    void picturesPlanned(int pictures);
    // The run has begun a gallery: the rows showing it, its title, the pictures it fetches of it
    // and its number in the listing the run was started from.
    void galleryPlanned(const QList<int> &rows, const QString &title, int pictures, int number);
    void resetProgress(int maximum);
    void stepProgress();
    void rowProgress(int row, const GalleryProgress &progress);
    // A picture has ended, as it happens (the list receives it later, in order).
    void pictureEnded(bool saved);
    // A picture is in its file now; `position` is 0-based.
    void pictureSaved(const QList<int> &rows, const QString &title, int position, const QString &file);
    // A picture that was not saved, and why; `position` is 0-based, `url` as the catalogue has it.
    void pictureFailed(const QList<int> &rows, const QString &title, int position, const QString &url,
                       const QString &reason);
    // A saved picture is suspected to be the host's stand-in for the one asked for (the same
    // bytes came for several addresses of the host); it stays saved and a retry fetches it again.
    void pictureSuspected(const QList<int> &rows, const QString &title, int position, const QString &url);
    // The record holds what the first `count` of pictureSaved(), pictureFailed() and
    // pictureSuspected() told, in the order they told it. Never told of a run without a record.
    void endingsRecorded(qint64 count);
    void galleryFinished(int row, int saved, int failed);
    void finished(const DownloadSummary &summary);

private:
    friend class RunEngine;
    DownloadRun(WorkerPool &pool, std::shared_ptr<RunInput> input, QObject *parent);
    void apply(const DownloadEvent &event);
    void take(const std::vector<RunReport> &reports);
    void end(const DownloadSummary &summary);

    std::shared_ptr<RunInput> m_input;
    WorkerPool &m_pool;
    bool m_running = false;
    Worker m_worker; // last: destroyed first, so no report runs on a half-destroyed run
};
