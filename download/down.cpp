/*
 * Fetches the pictures of the listed rows on a thread of its own and reports as it goes. run()
 * looks up one row's gallery at a time, hands its pictures to m_transfers, retries or counts each
 * result, and has the sequencer turn results into events. What it tells goes through post() and
 * m_outbox to deliver(), which emits the signals. The summary is posted last, and deliver() joins
 * the thread on receiving it. stop() only sets a flag and wakes the wait; the loop ends itself.
 */
#include "download/down.h"

#include <deque>
#include <map>
#include <unordered_map>

#include <QDateTime>
#include <QFileInfo>
#include <QUrl>

#include "catalogue/gallerydatabase.h"
#include "download/cachelayout.h"
#include "download/galleryfoldernamer.h"
#include "download/progresssequencer.h"
#include "platform/foldertree.h"
#include "platform/httptransfers.h"
#include "platform/jettable.h"
#include "platform/uithreadqueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// A picture still to be settled, moved between run()'s queue, active and delayed. `gallery` is the
// index addGallery() returned, not the row.
struct Job {
    int gallery = 0;
    int picture = 0;
    QByteArray url;
    QString filePath;
    int retriesDone = 0;
};

// The URL as libcurl wants it, or nothing when it cannot be a picture's address at all.
std::optional<QByteArray> usableUrl(const std::optional<QString> &text) {
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    const QUrl url(text->trimmed(), QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        return std::nullopt;
    return url.toEncoded();
}

// A limit of 0 or less becomes 1. run() puts the same floor under maxTransfers, so it has no more
// transfers active than maxConnections.
TransferOptions transferOptions(const DownloadSettings &s) {
    TransferOptions o;
    o.connectTimeout = s.connectTimeout;
    o.lowSpeedLimit = s.lowSpeedLimit;
    o.lowSpeedTime = s.lowSpeedTime;
    o.maxConnections = std::max(s.maxTransfers, 1);
    o.maxHostConnections = std::max(s.maxPerHost, 1);
    o.caFile = s.caFile;
    return o;
}

} // namespace

// The lookup keeps a reference and run() calls it on the worker thread, so the database must
// outlive the run.
down::down(GalleryDatabase &database, QString workingDirectory, std::vector<DownloadRow> rows,
           DownloadSettings settings, QObject *parent)
    : down([&database](const QString &title) { return database.PicturesOfGallery(title); },
           std::move(workingDirectory), std::move(rows), settings, parent) {}

down::down(PictureLookup pictures, QString workingDirectory, std::vector<DownloadRow> rows,
           DownloadSettings settings, QObject *parent)
    : QObject(parent), m_pictures(std::move(pictures)), m_workingDirectory(std::move(workingDirectory)),
      m_rows(std::move(rows)), m_settings(settings),
      m_transfers(std::make_unique<HttpTransfers>(transferOptions(settings))),
      m_outbox(new UiThreadQueue(this)) {
    qRegisterMetaType<DownloadSummary>();
}

down::~down() {
    // Destroying a joinable std::thread terminates the program, and run() uses the members, so it
    // must end first.
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

void down::start() {
    // The thread stays joinable until deliver() joins it, so a second call during a run does
    // nothing.
    if (m_thread.joinable())
        return;
    m_stopRequested = false;
    m_thread = std::thread([this] { run(); });
}

void down::stop() {
    // Set before the wakeup, so the loop finds the flag when wait() returns; that wait may
    // otherwise last 1000 ms.
    m_stopRequested = true;
    m_transfers->wakeup();
}

void down::post(Outgoing item) {
    m_outbox->post([this, item = std::move(item)]() mutable { deliver(item); });
}

void down::deliver(Outgoing &item) {
    if (auto *e = std::get_if<DownloadEvent>(&item)) {
        switch (e->kind) {
        case DownloadEvent::Kind::ResetProgress:
            emit resetProgress(e->maximum);
            break;
        case DownloadEvent::Kind::StepProgress:
            emit stepProgress();
            break;
        case DownloadEvent::Kind::SetRowStatus:
            emit setRowStatus(e->row, e->status);
            break;
        case DownloadEvent::Kind::GalleryFinished:
            emit galleryFinished(e->row, e->saved, e->failed);
            break;
        }
    } else if (auto *folder = std::get_if<RunFolderReady>(&item)) {
        emit runFolderReady(folder->path);
    } else {
        // Joined before the signal, so a slot that calls start() gets a new run.
        if (m_thread.joinable())
            m_thread.join(); // posting the summary was its last act
        emit finished(std::get<DownloadSummary>(item));
    }
}

void down::run() {
    DownloadSummary summary;
    auto finish = [&] { post(summary); };
    auto tell = [this](std::vector<DownloadEvent> events) {
        for (DownloadEvent &e : events)
            post(std::move(e));
    };

    const QString runFolder = RunFolder(m_workingDirectory, RunName(QDateTime::currentDateTime()));
    summary.runFolder = runFolder;
    if (QString error; !FolderTree::ensure(runFolder, &error)) {
        summary.error = error;
        finish();
        return;
    }
    post(RunFolderReady{runFolder});

    const RetryPolicy retryPolicy{m_settings.retries, m_settings.retryBaseDelay};
    const size_t maxTransfers = size_t(std::max(m_settings.maxTransfers, 1));
    ProgressSequencer sequencer;
    GalleryFolderNamer namer;
    std::deque<Job> queue;
    // Keyed by due time, so begin() is the next retry; several may share one instant.
    std::multimap<Clock::time_point, Job> delayed;
    std::unordered_map<quint64, Job> active;
    quint64 nextId = 1;
    size_t nextRow = 0;
    bool planningFailed = false;
    bool diskFull = false;

    auto plan = [&](const DownloadRow &row) {
        // Looked up first: if this throws, no folder has been made and the sequencer does not know
        // the gallery.
        const std::vector<std::optional<QString>> urls = m_pictures(row.title);
        const QString folder = runFolder + QLatin1Char('/') + namer.folderFor(row.title);
        const bool folderReady = FolderTree::ensure(folder);
        const int gallery = sequencer.addGallery(row.row, int(urls.size()));
        for (int p = 0; p < int(urls.size()); ++p) {
            std::optional<QByteArray> url = usableUrl(urls[size_t(p)]);
            // Settled at once, without a job. Of three addresses with the second NULL, 0 and 2 are
            // queued and 1 is reported failed, so file names still follow the position.
            if (!folderReady || !url) {
                ++summary.picturesFailed;
                sequencer.pictureDone(gallery, p, PictureResult::Failed);
                continue;
            }
            queue.push_back({gallery, p, std::move(*url), folder + QLatin1Char('/') + PictureFileName(p)});
        }
    };

    for (;;) {
        if (m_stopRequested) {
            summary.stopped = true;
            break;
        }
        if (diskFull)
            break;
        const Clock::time_point now = Clock::now();
        while (!delayed.empty() && delayed.begin()->first <= now) {
            queue.push_front(std::move(delayed.begin()->second));
            delayed.erase(delayed.begin());
        }
        // Look only a little ahead, so a run of any length holds a bounded amount in memory.
        while (!planningFailed && nextRow < m_rows.size() && queue.size() < maxTransfers &&
               !m_stopRequested) {
            try {
                // nextRow moves on before plan() can throw, so a failing row is not tried again.
                // Pictures already queued are still fetched.
                plan(m_rows[nextRow++]);
            } catch (const JetError &e) {
                summary.error = e.message();
                planningFailed = true;
            } catch (const std::exception &e) {
                summary.error = QStringLiteral("读取图库目录失败：%1").arg(QString::fromLocal8Bit(e.what()));
                planningFailed = true;
            }
        }
        while (active.size() < maxTransfers && !queue.empty()) {
            const quint64 id = nextId++;
            // Stored before the transfer starts; references into an unordered_map survive
            // rehashing, so `job` stays valid until it is erased.
            Job &job = active.emplace(id, std::move(queue.front())).first->second;
            queue.pop_front();
            m_transfers->start(id, job.url, job.filePath);
        }
        tell(sequencer.takeEvents());
        if (active.empty() && queue.empty() && delayed.empty() &&
            (planningFailed || nextRow == m_rows.size()))
            break;

        auto timeout = std::chrono::milliseconds(1000);
        // Sleeps no longer than the next retry allows: due in 2500 ms waits 1000, overdue waits 0.
        // Rounding up makes 0.4 ms into 1, which avoids spinning on a zero timeout just before it
        // is due.
        if (!delayed.empty())
            timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(delayed.begin()->first - now),
                                 std::chrono::milliseconds(0), timeout);
        for (const TransferResult &result : m_transfers->wait(timeout)) {
            auto found = active.find(result.id);
            Job job = std::move(found->second);
            active.erase(found);
            if (result.outcome == TransferOutcome::Saved) {
                ++summary.picturesSaved;
                sequencer.pictureDone(job.gallery, job.picture, PictureResult::Saved);
            } else if (MeansDiskFull(result)) {
                ++summary.picturesFailed;
                sequencer.pictureDone(job.gallery, job.picture, PictureResult::Failed);
                // Other results of the same batch may report a full disk too; the first one words
                // the error.
                if (!diskFull)
                    summary.error = QStringLiteral("磁盘已满，无法继续写入 %1：%2")
                                        .arg(QFileInfo(job.filePath).path(), result.detail);
                diskFull = true;
            } else if (auto delay = RetryDelay(result, job.retriesDone, retryPolicy);
                       delay && !m_stopRequested) {
                // Until it ends for good the picture is in neither total and the sequencer is not
                // told. retryDelay's count was taken before this step, so the first retry is
                // worked out from 0.
                ++job.retriesDone;
                delayed.emplace(Clock::now() + *delay, std::move(job));
            } else {
                ++summary.picturesFailed;
                sequencer.pictureDone(job.gallery, job.picture, pictureResultOf(result.outcome));
            }
        }
    }
    // Pictures still active, queued or delayed after a stop or a full disk are counted neither as
    // saved nor as failed.
    m_transfers->abortAll();
    tell(sequencer.takeEvents());
    summary.galleries = sequencer.galleriesFinished();
    finish();
}
