#include "download/downloadrun.h"

#include <deque>
#include <map>
#include <unordered_map>

#include <QDateTime>
#include <QFileInfo>
#include <QUrl>

#include "catalogue/catalogue.h"
#include "catalogue/catalogueindex.h"
#include "download/cachelayout.h"
#include "download/galleryfoldernamer.h"
#include "download/progresssequencer.h"
#include "platform/cancelled.h"
#include "platform/foldertree.h"
#include "platform/httptransfers.h"
#include "platform/jettable.h"

namespace {

using Clock = std::chrono::steady_clock;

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

DownloadRun::DownloadRun(WorkerPool &pool, Catalogue &catalogue, QString workingDirectory,
                         std::vector<DownloadRow> rows, DownloadSettings settings, QObject *parent)
    : DownloadRun(
          pool,
          [&catalogue](std::stop_token stop) -> PictureLookup {
              return [index = catalogue.index(stop)](const QString &title) {
                  return index->picturesOfGallery(title);
              };
          },
          std::move(workingDirectory), std::move(rows), settings, parent) {}

DownloadRun::DownloadRun(WorkerPool &pool, PictureLookup pictures, QString workingDirectory,
                         std::vector<DownloadRow> rows, DownloadSettings settings, QObject *parent)
    : DownloadRun(
          pool, [pictures = std::move(pictures)](std::stop_token) { return pictures; },
          std::move(workingDirectory), std::move(rows), settings, parent) {}

DownloadRun::DownloadRun(WorkerPool &pool, PictureSource source, QString workingDirectory,
                         std::vector<DownloadRow> rows, DownloadSettings settings, QObject *parent)
    : QObject(parent), m_pictures(std::move(source)), m_workingDirectory(std::move(workingDirectory)),
      m_rows(std::move(rows)), m_settings(settings), m_worker(pool) {
    qRegisterMetaType<DownloadSummary>();
}

DownloadRun::~DownloadRun() = default;

void DownloadRun::stop() {
    m_worker.requestStop();
}

void DownloadRun::tell(const DownloadEvent &e) {
    switch (e.kind) {
    case DownloadEvent::Kind::ResetProgress:
        emit resetProgress(e.maximum);
        break;
    case DownloadEvent::Kind::StepProgress:
        emit stepProgress();
        break;
    case DownloadEvent::Kind::SetRowStatus:
        emit setRowStatus(e.row, e.status);
        break;
    case DownloadEvent::Kind::GalleryFinished:
        emit galleryFinished(e.row, e.saved, e.failed);
        break;
    }
}

void DownloadRun::start() {
    if (m_running)
        return;
    m_running = true;
    // The job may outlive this object, so it owns what it works from; reports reach `this` only
    // while it exists.
    m_worker.start([this, source = m_pictures, workingDirectory = m_workingDirectory,
                    rows = std::move(m_rows), settings = m_settings](Worker::Context &context) {
        runJob(this, context, source, workingDirectory, rows, settings);
    });
}

void DownloadRun::runJob(DownloadRun *self, Worker::Context &context, const PictureSource &source,
                         const QString &workingDirectory, const std::vector<DownloadRow> &rows,
                         const DownloadSettings &settings) {
    // `self` is used only inside reports, which run on its thread while it exists.
    DownloadSummary summary;
    auto finish = [&] {
        context.report([self, summary] {
            self->m_running = false;
            emit self->finished(summary);
        });
    };
    // One report per event: a slow gallery can hold back the story of many galleries after it,
    // and the receiving side runs a flood like that in slices between reports.
    auto tell = [&](std::vector<DownloadEvent> events) {
        for (DownloadEvent &e : events)
            context.report([self, e = std::move(e)] { self->tell(e); });
    };

    PictureLookup pictures;
    try {
        pictures = source(context.stopToken());
    } catch (const Cancelled &) {
        summary.stopped = true;
        finish();
        return;
    } catch (const JetError &e) {
        summary.error = e.message();
        finish();
        return;
    }

    const QString runFolder = runFolderIn(workingDirectory, runNameAt(QDateTime::currentDateTime()));
    summary.runFolder = runFolder;
    if (QString error; !FolderTree::ensure(runFolder, &error)) {
        summary.error = error;
        finish();
        return;
    }
    context.report([self, runFolder] { emit self->runFolderReady(runFolder); });

    const RetryPolicy retryPolicy{settings.retries, settings.retryBaseDelay};
    const size_t maxTransfers = size_t(std::max(settings.maxTransfers, 1));
    HttpTransfers transfers(transferOptions(settings));
    // A stop request wakes the transfers up from their wait.
    const std::stop_callback wakeOnStop(context.stopToken(), [&transfers] { transfers.wakeup(); });
    ProgressSequencer sequencer;
    GalleryFolderNamer namer;
    std::deque<Job> queue;
    std::multimap<Clock::time_point, Job> delayed;
    std::unordered_map<quint64, Job> active;
    quint64 nextId = 1;
    size_t nextRow = 0;
    bool planningFailed = false;
    bool diskFull = false;

    auto plan = [&](const DownloadRow &row) {
        const std::vector<std::optional<QString>> urls = pictures(row.title);
        const QString folder = runFolder + QLatin1Char('/') + namer.folderFor(row.title);
        const bool folderReady = FolderTree::ensure(folder);
        const int gallery = sequencer.addGallery(row.row, int(urls.size()));
        for (int p = 0; p < int(urls.size()); ++p) {
            std::optional<QByteArray> url = usableUrl(urls[size_t(p)]);
            if (!folderReady || !url) {
                ++summary.picturesFailed;
                sequencer.pictureDone(gallery, p, PictureResult::Failed);
                continue;
            }
            queue.push_back({gallery, p, std::move(*url), folder + QLatin1Char('/') + pictureFileName(p)});
        }
    };

    for (;;) {
        if (context.stopRequested()) {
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
        while (!planningFailed && nextRow < rows.size() && queue.size() < maxTransfers &&
               !context.stopRequested()) {
            try {
                plan(rows[nextRow++]);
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
            Job &job = active.emplace(id, std::move(queue.front())).first->second;
            queue.pop_front();
            transfers.start(id, job.url, job.filePath);
        }
        tell(sequencer.takeEvents());
        if (active.empty() && queue.empty() && delayed.empty() && (planningFailed || nextRow == rows.size()))
            break;

        auto timeout = std::chrono::milliseconds(1000);
        if (!delayed.empty())
            timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(delayed.begin()->first - now),
                                 std::chrono::milliseconds(0), timeout);
        for (const TransferResult &result : transfers.wait(timeout)) {
            auto found = active.find(result.id);
            Job job = std::move(found->second);
            active.erase(found);
            if (result.outcome == TransferOutcome::Saved) {
                ++summary.picturesSaved;
                sequencer.pictureDone(job.gallery, job.picture, PictureResult::Saved);
            } else if (meansDiskFull(result)) {
                ++summary.picturesFailed;
                sequencer.pictureDone(job.gallery, job.picture, PictureResult::Failed);
                if (!diskFull)
                    summary.error = QStringLiteral("磁盘已满，无法继续写入 %1：%2")
                                        .arg(QFileInfo(job.filePath).path(), result.detail);
                diskFull = true;
            } else if (auto delay = retryDelay(result, job.retriesDone, retryPolicy);
                       delay && !context.stopRequested()) {
                ++job.retriesDone;
                delayed.emplace(Clock::now() + *delay, std::move(job));
            } else {
                ++summary.picturesFailed;
                sequencer.pictureDone(job.gallery, job.picture, pictureResultOf(result.outcome));
            }
        }
    }
    transfers.abortAll();
    tell(sequencer.takeEvents());
    summary.galleries = sequencer.galleriesFinished();
    finish();
}
