#include "download/downloadrun.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>

#include "catalogue/catalogue.h"
#include "catalogue/catalogueindex.h"
#include "download/cachelayout.h"
#include "download/catalogueplan.h"
#include "download/progresssequencer.h"
#include "download/runrecord.h"
#include "platform/cancelled.h"
#include "platform/foldertree.h"
#include "platform/httptransfers.h"
#include "platform/jettable.h"

// What a run works from, handed to its job: the job may outlive the run object.
struct DownloadRun::Input {
    enum class Kind { Fresh, Retry } kind = Kind::Fresh;
    // Fresh: answers the lookup for the whole run, on the run's thread.
    std::function<PictureLookup(std::stop_token)> pictures;
    QString workingDirectory;
    QString runName; // the local time the run was started at, taken on the starting thread
    std::vector<DownloadRow> rows;
    RetryRequest retry;
    DownloadSettings settings;
};

namespace {

using Clock = std::chrono::steady_clock;

// Record writes are gathered and written together, at most this often or this many at once.
constexpr auto kFlushInterval = std::chrono::milliseconds(250);
constexpr size_t kFlushBatch = 512;

TransferOptions transferOptions(const DownloadSettings &s) {
    TransferOptions o;
    o.connectTimeout = s.connectTimeout;
    o.lowSpeedLimit = s.lowSpeedLimit;
    o.lowSpeedTime = s.lowSpeedTime;
    o.maxConnections = std::max(s.maxTransfers, 1);
    o.maxHostConnections = std::max(s.maxPerHost, 1);
    o.caFile = s.caFile;
    o.referer = s.referer;
    o.userAgent = s.userAgent;
    o.headers = s.headers;
    o.delay = s.delay;
    o.cookieFile = s.cookieFile;
    o.hostRules = s.hostRules;
    o.proxy = {s.proxy, s.noProxy};
    o.maxBytesPerSecond = qint64(s.maxKiBPerSecond) * 1024;
    return o;
}

// A gallery the run has begun.
struct ActiveGallery {
    qint64 recordRun = 0;
    int recordGallery = 0;
    QString title;
    QList<int> rows;
    QString folder;
    bool folderReady = false;
    QString folderError;
    bool failed = false;
    bool retry = false; // partial files of an earlier, interrupted attempt may lie in its folder
};

struct Job {
    int gallery = 0; // the sequencer's number
    int index = 0;   // among the gallery's pictures in this run
    int position = 0;
    QByteArray url;
    QString sourceUrl;
    QString file;
    int retriesDone = 0;
};

// Partial files ("<n>.jpg.part-…") a run that was killed left behind in a gallery folder.
void removePartialFiles(const QString &folder) {
    const QByteArray path = QFile::encodeName(folder);
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir))
        if (std::strstr(entry->d_name, ".jpg.part-"))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    ::closedir(dir);
}

// Places the file an earlier run saved from the same address, when it is still there as it was
// saved: a hard link, or a copy where the file system will not link. Answers its size.
std::optional<qint64> placeEarlierCopy(RunRecord &record, const Job &job) {
    for (const RunRecord::SavedCopy &copy : record.savedCopies(job.url)) {
        if (copy.file == job.file)
            continue;
        const QByteArray from = QFile::encodeName(copy.file);
        struct stat st {};
        if (::stat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != copy.bytes)
            continue;
        const QByteArray to = QFile::encodeName(job.file);
        const QByteArray temporary =
            to + ".part-reuse-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        bool placed = ::link(from.constData(), temporary.constData()) == 0;
        if (!placed && (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP))
            placed = QFile::copy(copy.file, QFile::decodeName(temporary));
        if (!placed)
            continue;
        if (::rename(temporary.constData(), to.constData()) != 0) {
            ::unlink(temporary.constData());
            continue;
        }
        return copy.bytes;
    }
    return std::nullopt;
}

} // namespace

DownloadRun::DownloadRun(WorkerPool &pool, Catalogue &catalogue, QString workingDirectory,
                         std::vector<DownloadRow> rows, DownloadSettings settings, QObject *parent)
    : DownloadRun(
          pool,
          [&] {
              auto input = std::make_shared<Input>();
              input->pictures = [&catalogue](std::stop_token stop) -> PictureLookup {
                  return [index = catalogue.index(stop)](const QString &title) {
                      return index->picturesOfGallery(title);
                  };
              };
              input->workingDirectory = std::move(workingDirectory);
              input->rows = std::move(rows);
              input->settings = std::move(settings);
              return input;
          }(),
          parent) {}

DownloadRun::DownloadRun(WorkerPool &pool, PictureLookup pictures, QString workingDirectory,
                         std::vector<DownloadRow> rows, DownloadSettings settings, QObject *parent)
    : DownloadRun(
          pool,
          [&] {
              auto input = std::make_shared<Input>();
              input->pictures = [pictures = std::move(pictures)](std::stop_token) { return pictures; };
              input->workingDirectory = std::move(workingDirectory);
              input->rows = std::move(rows);
              input->settings = std::move(settings);
              return input;
          }(),
          parent) {}

DownloadRun::DownloadRun(WorkerPool &pool, RetryRequest retry, DownloadSettings settings, QObject *parent)
    : DownloadRun(
          pool,
          [&] {
              auto input = std::make_shared<Input>();
              input->kind = Input::Kind::Retry;
              input->retry = std::move(retry);
              input->settings = std::move(settings);
              return input;
          }(),
          parent) {}

DownloadRun::DownloadRun(WorkerPool &pool, std::shared_ptr<Input> input, QObject *parent)
    : QObject(parent), m_input(std::move(input)), m_worker(pool) {
    qRegisterMetaType<DownloadSummary>();
    if (m_input->settings.recordFile.isEmpty())
        m_input->settings.recordFile = RunRecord::defaultFile();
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
    // Local time is read here rather than on the worker: the C library's time-zone state is not
    // made for threads reading it at once.
    m_input->runName = runNameAt(QDateTime::currentDateTime());
    // The job holds its input itself; reports reach `this` only while it exists.
    m_worker.start([this, input = m_input](Worker::Context &context) { runJob(this, context, *input); });
}

void DownloadRun::runJob(DownloadRun *self, Worker::Context &context, const Input &input) {
    // `self` is used only inside reports, which run on its thread while it exists.
    const DownloadSettings &settings = input.settings;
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

    // The record is kept when it can be; a run goes on without it, and says so.
    std::unique_ptr<RunRecord> record;
    auto recordFailed = [&](const RecordError &e) {
        if (summary.recordError.isEmpty())
            summary.recordError = e.message();
        record.reset();
    };
    if (settings.record || input.kind == Input::Kind::Retry) {
        try {
            record = std::make_unique<RunRecord>(settings.recordFile);
        } catch (const RecordError &e) {
            recordFailed(e);
        }
    }

    // Where the galleries come from, each with where its record is.
    std::function<std::optional<PlannedGallery>()> nextGallery;
    std::function<std::pair<qint64, int>()> recordOfLast; // of the gallery nextGallery answered last
    std::set<qint64> recordedRuns;
    std::unique_ptr<CataloguePlan> fresh;
    std::vector<RunRecord::Unsaved> toRetry;
    size_t nextRetry = 0;
    int nextSeq = 0;
    // A new run's plan goes into the record through a walk of its own, a stretch at a time while
    // transfers are out, and always ahead of the galleries fetched.
    qint64 freshRun = 0;
    std::unique_ptr<CataloguePlan> recording;
    int recorded = 0, plannedPictures = 0;
    std::function<void(int, std::chrono::milliseconds)> recordAhead = [](int, std::chrono::milliseconds) {};

    if (input.kind == Input::Kind::Fresh) {
        PictureLookup pictures;
        try {
            pictures = input.pictures(context.stopToken());
        } catch (const Cancelled &) {
            summary.stopped = true;
            finish();
            return;
        } catch (const JetError &e) {
            summary.error = e.message();
            finish();
            return;
        }
        // A folder of its own, even when another run started in the same second.
        const QString cache = cacheRootIn(input.workingDirectory);
        const QString name = input.runName;
        QString error;
        for (int attempt = 1; summary.runFolder.isEmpty(); ++attempt) {
            const QString folder = cache + QLatin1Char('/') + runFolderName(name, attempt);
            const FolderTree::Made made = FolderTree::makeNew(folder, &error);
            if (made == FolderTree::Made::Created)
                summary.runFolder = folder;
            else if (made == FolderTree::Made::Failed || attempt >= 10000)
                break;
        }
        if (summary.runFolder.isEmpty()) {
            summary.runFolder = cache + QLatin1Char('/') + name;
            summary.error = error;
            finish();
            return;
        }
        fresh = std::make_unique<CataloguePlan>(input.rows, pictures, summary.runFolder);
        if (record) {
            try {
                freshRun = record->addRun(summary.runFolder, input.workingDirectory);
                recordedRuns.insert(freshRun);
                recording = std::make_unique<CataloguePlan>(input.rows, pictures, summary.runFolder);
            } catch (const RecordError &e) {
                recordFailed(e);
            }
        }
        nextGallery = [&] {
            recordAhead(nextSeq + 1, std::chrono::milliseconds(0)); // never fetch what is not recorded
            return fresh->next();
        };
        recordOfLast = [&] { return std::pair{freshRun, nextSeq++}; };
    } else {
        if (!record) {
            summary.error =
                summary.recordError.isEmpty() ? QStringLiteral("没有下载记录") : summary.recordError;
            summary.noRecord = true;
            finish();
            return;
        }
        try {
            if (!input.retry.runFolder.isEmpty()) {
                const QString folder = QFileInfo(input.retry.runFolder).absoluteFilePath();
                const std::optional<qint64> run = record->runInFolder(QDir::cleanPath(folder));
                if (!run) {
                    summary.error = QStringLiteral("没有 %1 的下载记录").arg(folder);
                    summary.noRecord = true;
                    finish();
                    return;
                }
                summary.runFolder = record->folderOfRun(*run);
                recordedRuns.insert(*run);
                toRetry = record->unsaved(*run);
                for (size_t k = 0; k < toRetry.size(); ++k)
                    toRetry[k].plan.rows = {input.retry.rows.size() > k ? input.retry.rows[k].row : int(k)};
            } else {
                QHash<QString, qsizetype> seen;
                for (const DownloadRow &row : input.retry.rows) {
                    if (auto known = seen.constFind(row.title); known != seen.constEnd()) {
                        if (*known >= 0)
                            toRetry[size_t(*known)].plan.rows.push_back(row.row);
                        continue;
                    }
                    seen.insert(row.title, -1);
                    const std::optional<qint64> run = record->lastRunWithTitle(row.title);
                    if (!run)
                        continue;
                    if (summary.runFolder.isEmpty())
                        summary.runFolder = record->folderOfRun(*run);
                    recordedRuns.insert(*run);
                    for (RunRecord::Unsaved &u : record->unsaved(*run, row.title)) {
                        u.plan.rows = {row.row};
                        seen[row.title] = qsizetype(toRetry.size());
                        toRetry.push_back(std::move(u));
                    }
                }
            }
        } catch (const RecordError &e) {
            summary.error = e.message();
            finish();
            return;
        }
        int total = 0;
        for (const RunRecord::Unsaved &u : toRetry)
            total += int(u.plan.toFetch.size());
        context.report([self, total] { emit self->picturesPlanned(total); });
        nextGallery = [&]() -> std::optional<PlannedGallery> {
            if (nextRetry >= toRetry.size())
                return std::nullopt;
            return toRetry[nextRetry++].plan;
        };
        recordOfLast = [&] { return std::pair{toRetry[nextRetry - 1].run, toRetry[nextRetry - 1].gallery}; };
    }
    context.report([self, folder = summary.runFolder] { emit self->runFolderReady(folder); });

    const RetryPolicy retryPolicy{settings.retries, settings.retryBaseDelay};
    const size_t maxTransfers = size_t(std::max(settings.maxTransfers, 1));
    HttpTransfers transfers(transferOptions(settings));
    // A stop request wakes the transfers up from their wait.
    const std::stop_callback wakeOnStop(context.stopToken(), [&transfers] { transfers.wakeup(); });
    ProgressSequencer sequencer;
    std::vector<ActiveGallery> galleries; // by the sequencer's number
    std::deque<Job> queue;
    std::multimap<Clock::time_point, Job> delayed;
    std::unordered_map<quint64, Job> active;
    quint64 nextId = 1;
    bool planningDone = false;
    bool diskFull = false;
    Clock::time_point lastFlush = Clock::now();

    auto recordSafely = [&](const std::function<void(RunRecord &)> &write) {
        if (!record)
            return;
        try {
            write(*record);
        } catch (const RecordError &e) {
            recordFailed(e);
        }
    };
    recordAhead = [&](int atLeast, std::chrono::milliseconds budget) {
        const Clock::time_point until = Clock::now() + budget;
        while (recording && record && (recorded < atLeast || Clock::now() < until)) {
            std::vector<PlannedGallery> stretch;
            bool done = false;
            try {
                for (int pictures = 0; stretch.size() < 64 && pictures < 2048;) {
                    std::optional<PlannedGallery> g = recording->next();
                    if (!g) {
                        done = true;
                        break;
                    }
                    pictures += int(g->toFetch.size());
                    plannedPictures += int(g->toFetch.size());
                    stretch.push_back(std::move(*g));
                }
            } catch (const JetError &) {
                // The fetching walk meets it too, and tells it.
                recording.reset();
            }
            recordSafely([&](RunRecord &r) { r.addGalleries(freshRun, recorded, stretch); });
            recorded += int(stretch.size());
            if (done) {
                recording.reset();
                context.report([self, n = plannedPictures] { emit self->picturesPlanned(n); });
            }
        }
    };
    // A gallery's folder is made when the run gets to it, so a run that stops early leaves none
    // for the galleries it never reached.
    auto folderOf = [&](int gallery) -> bool {
        ActiveGallery &g = galleries[size_t(gallery)];
        if (!g.folderReady && g.folderError.isEmpty()) {
            g.folderReady = FolderTree::ensure(g.folder, &g.folderError);
            if (g.folderReady && g.retry)
                removePartialFiles(g.folder);
        }
        return g.folderReady;
    };
    auto saved = [&](const Job &job, qint64 bytes) {
        ++summary.picturesSaved;
        const ActiveGallery &g = galleries[size_t(job.gallery)];
        recordSafely(
            [&](RunRecord &r) { r.pictureSaved(g.recordRun, g.recordGallery, job.position, bytes); });
        sequencer.pictureDone(job.gallery, job.index, PictureResult::Saved);
        context.report([self, rows = g.rows, title = g.title, position = job.position, file = job.file] {
            emit self->pictureEnded(true);
            emit self->pictureSaved(rows, title, position, file);
        });
    };
    auto failed = [&](const Job &job, PictureResult result, const QString &reason) {
        ++summary.picturesFailed;
        ActiveGallery &g = galleries[size_t(job.gallery)];
        if (!g.failed) {
            g.failed = true;
            summary.failedGalleries << g.title;
        }
        recordSafely(
            [&](RunRecord &r) { r.pictureFailed(g.recordRun, g.recordGallery, job.position, reason); });
        sequencer.pictureDone(job.gallery, job.index, result);
        context.report(
            [self, rows = g.rows, title = g.title, position = job.position, url = job.sourceUrl, reason] {
                emit self->pictureEnded(false);
                emit self->pictureFailed(rows, title, position, url, reason);
            });
    };
    auto begin = [&](PlannedGallery plan) {
        std::vector<int> positions;
        positions.reserve(plan.toFetch.size());
        for (const PlannedPicture &p : plan.toFetch)
            positions.push_back(p.position);
        const int gallery = sequencer.addGallery(plan.rows, positions, plan.pictures);
        const auto [run, seq] = recordOfLast();
        ActiveGallery g;
        g.recordRun = run;
        g.recordGallery = seq;
        g.title = plan.title;
        g.rows = QList<int>(plan.rows.begin(), plan.rows.end());
        g.folder = plan.folder;
        g.retry = input.kind == Input::Kind::Retry;
        galleries.push_back(std::move(g));
        context.report([self, rows = galleries.back().rows, title = plan.title,
                        n = int(plan.toFetch.size())] { emit self->galleryPlanned(rows, title, n); });
        // A gallery without pictures, or with none that can be fetched, is dealt with at once; it
        // gets its folder all the same.
        if (plan.pictures == 0)
            folderOf(gallery);
        for (int k = 0; k < int(plan.toFetch.size()); ++k) {
            PlannedPicture &p = plan.toFetch[size_t(k)];
            Job job{gallery, k, p.position, std::move(p.url), std::move(p.sourceUrl), std::move(p.file), 0};
            if (job.url.isEmpty()) {
                folderOf(gallery);
                failed(job, PictureResult::Failed, kUnusableAddress);
                continue;
            }
            queue.push_back(std::move(job));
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
        while (!planningDone && queue.size() < maxTransfers && !context.stopRequested()) {
            try {
                std::optional<PlannedGallery> plan = nextGallery();
                if (plan)
                    begin(std::move(*plan));
                else
                    planningDone = true;
            } catch (const JetError &e) {
                summary.error = e.message();
                planningDone = true;
            } catch (const std::exception &e) {
                summary.error = QStringLiteral("读取图库目录失败：%1").arg(QString::fromLocal8Bit(e.what()));
                planningDone = true;
            }
        }
        while (active.size() < maxTransfers && !queue.empty()) {
            Job job = std::move(queue.front());
            queue.pop_front();
            if (!folderOf(job.gallery)) {
                failed(job, PictureResult::Failed, galleries[size_t(job.gallery)].folderError);
                continue;
            }
            if (settings.reuseSaved && record) {
                std::optional<qint64> bytes;
                recordSafely([&](RunRecord &r) { bytes = placeEarlierCopy(r, job); });
                if (bytes) {
                    ++summary.picturesReused;
                    saved(job, *bytes);
                    continue;
                }
            }
            const quint64 id = nextId++;
            Job &started = active.emplace(id, std::move(job)).first->second;
            transfers.start(id, started.url, started.file);
        }
        tell(sequencer.takeEvents());
        if (record && (record->unflushed() >= kFlushBatch || Clock::now() - lastFlush >= kFlushInterval)) {
            recordSafely([](RunRecord &r) { r.flush(); });
            lastFlush = Clock::now();
        }
        if (active.empty() && queue.empty() && delayed.empty() && planningDone)
            break;

        // While transfers are out, the record's walk of the plan moves on a little.
        if (!active.empty())
            recordAhead(0, std::chrono::milliseconds(2));
        auto timeout = std::chrono::milliseconds(1000);
        if (!delayed.empty())
            timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(delayed.begin()->first - now),
                                 std::chrono::milliseconds(0), timeout);
        // Nothing to wait for when no transfer is out: what is queued or still to plan moves on
        // at once (pictures placed from an earlier run, or that failed before they started).
        if (active.empty() && delayed.empty())
            timeout = std::chrono::milliseconds(0);
        for (const TransferResult &result : transfers.wait(timeout)) {
            auto found = active.find(result.id);
            Job job = std::move(found->second);
            active.erase(found);
            if (result.outcome == TransferOutcome::Saved) {
                saved(job, result.bytes);
            } else if (meansDiskFull(result)) {
                failed(job, PictureResult::Failed, failureReason(result));
                if (!diskFull)
                    summary.error = QStringLiteral("磁盘已满，无法继续写入 %1：%2")
                                        .arg(QFileInfo(job.file).path(), result.detail);
                diskFull = true;
            } else if (auto delay = retryDelay(result, job.retriesDone, retryPolicy);
                       delay && !context.stopRequested()) {
                ++job.retriesDone;
                delayed.emplace(Clock::now() + *delay, std::move(job));
            } else {
                failed(job, pictureResultOf(result.outcome), failureReason(result));
            }
        }
    }
    transfers.abortAll();
    tell(sequencer.takeEvents());
    for (qint64 run : recordedRuns)
        recordSafely([run](RunRecord &r) { r.finishRun(run); });
    summary.galleries = sequencer.galleriesFinished();
    finish();
}
