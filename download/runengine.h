#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <QList>
#include <QString>

#include "download/downloadtypes.h"
#include "download/galleryfolders.h"
#include "download/placeholderspotter.h"
#include "download/progresssequencer.h"
#include "download/recordwriter.h"
#include "download/runreport.h"
#include "download/transferscheduler.h"
#include "platform/runlock.h"
#include "platform/worker.h"
#include "record/downloadplan.h"

class DownloadRun;
class GallerySource;
struct SourcedGallery;

// What a run works from. The job may outlive the run object, so it holds its own copy.
struct RunInput {
    using PictureLookup = std::function<std::vector<std::optional<QString>>(const QString &title)>;
    enum class Kind { Fresh, Retry } kind = Kind::Fresh;
    // Fresh: answers the lookup for the whole run, on the run's thread. May throw JetError, or
    // Cancelled when the stop token fires while it waits for the catalogue.
    std::function<PictureLookup(std::stop_token)> pictures;
    QString workingDirectory;
    QString runName; // the local time the run was started at, taken on the starting thread
    std::vector<DownloadRow> rows;
    // Retry: every gallery of the run recorded in this folder, or else the newest recorded run
    // of each row's title.
    QString retryFolder;
    PicturePlaces retryOnly; // of the run in retryFolder, only these; empty: all it did not save
    DownloadSettings settings;
};

// One download run on a thread of the pool: where its galleries come from, the transfers, the
// record and the order the list receives things in are parts of their own; this ties them
// together and owns the ending. However the run ends (completed, stopped, failed on the
// catalogue, the folder, the disk, the record, or any exception), it reports exactly one summary
// with its counts, the galleries with failures, the run folder when there is one and the reason.
// Everything it reports reaches `run` through reports, on the run's own thread.
class RunEngine {
public:
    RunEngine(Worker::Context &context, DownloadRun *run, const RunInput &input);
    ~RunEngine();
    void run();

private:
    // A gallery the run has begun.
    struct Gallery {
        qint64 recordRun = 0;
        int recordSeq = 0;
        QString title;
        QList<int> rows;
        QString folder;     // until its last picture has ended
        int unfinished = 0; // pictures not ended yet
        bool folderOpened = false;
        QString folderError;
        bool failed = false;
        bool suspect = false;
    };

    void work();
    std::unique_ptr<GallerySource> openSource();
    std::unique_ptr<GallerySource> openCatalogueSource();
    std::unique_ptr<GallerySource> openRecordedSource();
    bool makeRunFolder();
    bool lockRun(const QString &folder, bool fresh);
    void fetch();
    void planMore();
    void begin(SourcedGallery sourced);
    void startPictures();
    enum class Folder { Open, Failed, NoDescriptors };
    Folder folderOf(int gallery, std::shared_ptr<const OpenFolder> *open = nullptr);
    void pictureEnded(Gallery &gallery, int number);
    void ended(const TransferEnd &end);
    void saved(const PictureJob &job, qint64 bytes, const QByteArray &sha256, bool reused,
               std::optional<FileStamp> stamp = std::nullopt);
    void suspected(const PlaceholderSpotter::Sighting &picture, const PictureJob &latest);
    QString addressOf(const Gallery &gallery, int position);
    void failed(const PictureJob &job, PictureResult result, const PictureFailure &failure);
    void fail(const QString &error);
    void reportEvents();
    void reportRecorded();
    void wrapUp();
    void report(RunReport what);
    void postReports(bool now);
    std::chrono::milliseconds untilReportsDue() const;

    Worker::Context &m_context;
    DownloadRun *m_run; // used only inside reports, which run on its thread while it exists
    const RunInput &m_input;
    DownloadSummary m_summary;
    RecordWriter m_record;
    std::unique_ptr<GallerySource> m_source;
    std::unique_ptr<TransferScheduler> m_transfers;
    std::optional<std::stop_callback<std::function<void()>>> m_wakeOnStop; // after m_transfers
    ProgressSequencer m_sequencer;
    PlaceholderSpotter m_spotter;
    GalleryFolders m_folders;
    RunInput::PictureLookup m_lookup; // a new run's, from the catalogue
    std::vector<Gallery> m_galleries; // by the sequencer's number
    std::vector<RunLock> m_locks;     // of the run folders written, until the run has ended
    bool m_planningDone = false;
    bool m_diskFull = false;
    int m_reportedPlan = -1;
    qint64 m_reportedWritten = 0;
    std::vector<RunReport> m_outbox; // reports not handed over yet
    std::chrono::steady_clock::time_point m_lastPost;
};
