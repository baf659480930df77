#include "download/runengine.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "download/downloadrun.h"
#include "download/earliercopy.h"
#include "download/gallerysource.h"
#include "platform/cancelled.h"
#include "platform/foldertree.h"
#include "platform/jettable.h"
#include "platform/wholefile.h"
#include "record/cachelayout.h"

namespace {

// Partial files ("<n>.jpg.part-…") a run that was killed left behind in a gallery folder.
void removePartialFiles(const OpenFolder &folder) {
    const int listFd = ::dup(folder.fd());
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArrayView name(entry->d_name);
        const qsizetype target = partialFileTarget(name);
        if (target > 0 && name.first(target).endsWith(".jpg"))
            ::unlinkat(folder.fd(), entry->d_name, 0);
    }
    ::closedir(dir);
}

QString whatOf(const std::exception &e) {
    return QString::fromLocal8Bit(e.what());
}

} // namespace

RunEngine::RunEngine(Worker::Context &context, DownloadRun *run, const RunInput &input)
    : m_context(context), m_run(run), m_input(input),
      m_record(input.settings.recordFile, input.settings.record || input.kind == RunInput::Kind::Retry) {}

RunEngine::~RunEngine() = default;

namespace {
// Reports go to the run's thread in batches, at most this often or this many at once: one hand-over
// per picture would wake that thread for every picture.
constexpr auto kReportInterval = std::chrono::milliseconds(10);
constexpr size_t kReportBatch = 256;
} // namespace

void RunEngine::report(RunReport what) {
    m_outbox.push_back(std::move(what));
    if (m_outbox.size() >= kReportBatch)
        postReports(true);
}

void RunEngine::postReports(bool now) {
    if (m_outbox.empty() || (!now && std::chrono::steady_clock::now() - m_lastPost < kReportInterval))
        return;
    m_lastPost = std::chrono::steady_clock::now();
    m_context.report([run = m_run, reports = std::exchange(m_outbox, {})] { run->take(reports); });
    m_outbox.reserve(kReportBatch);
}

// How long the transfers may be waited for before what is gathered must go out.
std::chrono::milliseconds RunEngine::untilReportsDue() const {
    if (m_outbox.empty())
        return std::chrono::seconds(1);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(m_lastPost + kReportInterval -
                                                                 std::chrono::steady_clock::now()));
}

void RunEngine::fail(const QString &error) {
    if (m_summary.error.isEmpty())
        m_summary.error = error;
}

void RunEngine::run() {
    try {
        work();
    } catch (const Cancelled &) {
        m_summary.stopped = true;
    } catch (const JetError &e) {
        fail(e.message());
    } catch (const RecordError &e) {
        fail(e.message());
    } catch (const std::exception &e) {
        fail(QStringLiteral("下载意外中止：%1").arg(whatOf(e)));
    } catch (...) {
        fail(QStringLiteral("下载意外中止"));
    }
    wrapUp();
    postReports(true);
    m_locks.clear(); // the record says how the run ended: another program may take it on
    // Alone: the run may be gone once it has ended.
    m_context.report([run = m_run, summary = m_summary] { run->end(summary); });
}

void RunEngine::work() {
    m_source = openSource();
    if (!m_source)
        return;
    report({.kind = RunReport::Kind::RunFolder, .text = m_summary.runFolder});
    m_transfers = std::make_unique<TransferScheduler>(m_input.settings);
    // A stop request wakes the transfers up from their wait.
    m_wakeOnStop.emplace(m_context.stopToken(), [this] { m_transfers->wakeup(); });
    fetch();
}

std::unique_ptr<GallerySource> RunEngine::openSource() {
    return m_input.kind == RunInput::Kind::Fresh ? openCatalogueSource() : openRecordedSource();
}

bool RunEngine::makeRunFolder() {
    // A folder of its own, even when another run started in the same second.
    const QString cache = cacheRootIn(m_input.workingDirectory);
    QString folder;
    for (int attempt = 1; attempt <= 10000; ++attempt) {
        folder = cache + QLatin1Char('/') + runFolderName(m_input.runName, attempt);
        const Expected<FolderTree::Made> made = FolderTree::makeNew(folder);
        if (!made) {
            // There is no run folder; the reason names the path that could not be made.
            fail(made.error().message);
            return false;
        }
        if (*made == FolderTree::Made::Created) {
            m_summary.runFolder = folder;
            return lockRun(folder, true);
        }
    }
    fail(QStringLiteral("无法创建文件夹 %1：%2").arg(folder, systemErrorText(EEXIST)));
    return false;
}

// Whoever writes a run holds its lock, and a run another program holds is left alone. A new
// folder no one else knows yet goes on without one only when the lock cannot be had at all (the
// folder of locks cannot be written).
bool RunEngine::lockRun(const QString &folder, bool fresh) {
    RunLock lock = RunLock::take(folder, RunLock::Purpose::Download);
    if (!lock.held() && (lock.heldElsewhere() || !fresh)) {
        fail(QStringLiteral("%1：%2，未作改动").arg(folder, lock.refusal()));
        return false;
    }
    m_locks.push_back(std::move(lock));
    return true;
}

std::unique_ptr<GallerySource> RunEngine::openCatalogueSource() {
    const RunInput::PictureLookup pictures = m_input.pictures(m_context.stopToken());
    m_lookup = pictures;
    if (!makeRunFolder())
        return nullptr;
    const qint64 recordRun =
        m_record.addRun(m_summary.runFolder, m_input.workingDirectory,
                        std::make_unique<CataloguePlan>(m_input.rows, pictures, m_summary.runFolder));
    return std::make_unique<CatalogueSource>(m_input.rows, pictures, m_summary.runFolder, recordRun);
}

std::unique_ptr<GallerySource> RunEngine::openRecordedSource() {
    RunRecord *record = m_record.record();
    if (!record) {
        fail(m_record.error().isEmpty() ? QStringLiteral("没有下载记录") : m_record.error());
        m_summary.noRecord = true;
        return nullptr;
    }
    // A folder named is locked before its record is read; the folders of the newest runs of the
    // rows' titles once the record has named them.
    const QString named = m_input.retryFolder.isEmpty()
                              ? QString()
                              : QDir::cleanPath(QFileInfo(m_input.retryFolder).absoluteFilePath());
    if (!named.isEmpty() && !lockRun(named, false)) {
        m_summary.runFolder = named;
        return nullptr;
    }
    std::unique_ptr<RecordedSource> source =
        named.isEmpty() ? RecordedSource::ofRows(*record, m_input.rows)
                        : RecordedSource::ofFolder(*record, named, m_input.retryOnly);
    if (!source) {
        fail(QStringLiteral("没有 %1 的下载记录").arg(named));
        m_summary.noRecord = true;
        return nullptr;
    }
    for (const QString &folder : source->runFolders())
        if (named.isEmpty() && !lockRun(folder, false)) {
            m_summary.runFolder = folder;
            return nullptr;
        }
    m_summary.runFolder = source->runFolder();
    // A picture that comes back as a stand-in the run already flagged stays flagged.
    for (qint64 run : source->runs())
        for (const RunRecord::StandIn &standIn : record->standInsOf(run))
            m_spotter.knownStandIn(standIn.url, standIn.sha256);
    m_record.continueRuns(source->runs());
    report({.kind = RunReport::Kind::PicturesPlanned, .count = source->pictures()});
    return source;
}

void RunEngine::fetch() {
    for (;;) {
        if (m_context.stopRequested()) {
            m_summary.stopped = true;
            return;
        }
        if (m_diskFull)
            return;
        planMore();
        startPictures();
        reportEvents();
        if (m_planningDone && m_transfers->idle())
            return;
        postReports(false);
        for (const TransferEnd &end : m_transfers->wait(m_context.stopRequested(), untilReportsDue()))
            ended(end);
    }
}

void RunEngine::planMore() {
    while (!m_planningDone && m_transfers->wantsMore() && !m_context.stopRequested()) {
        // Never fetch what is not in the record yet.
        if (!m_record.awaitPlanned(int(m_galleries.size()) + 1, m_context.stopToken()))
            return;
        try {
            std::optional<SourcedGallery> gallery = m_source->next();
            if (gallery)
                begin(std::move(*gallery));
            else
                m_planningDone = true;
        } catch (const JetError &e) {
            fail(e.message());
            m_planningDone = true;
        } catch (const std::exception &e) {
            // The galleries begun still end as they would; nothing after them is begun.
            fail(QStringLiteral("读取图库目录失败：%1").arg(whatOf(e)));
            m_planningDone = true;
        }
    }
}

void RunEngine::begin(SourcedGallery sourced) {
    PlannedGallery &plan = sourced.plan;
    std::vector<int> positions;
    positions.reserve(plan.toFetch.size());
    for (const PlannedPicture &p : plan.toFetch)
        positions.push_back(p.position);
    const int gallery = m_sequencer.addGallery(plan.rows, positions, plan.pictures);
    Gallery g;
    g.recordRun = sourced.recordRun;
    g.recordSeq = sourced.recordSeq;
    g.title = plan.title;
    g.rows = QList<int>(plan.rows.begin(), plan.rows.end());
    g.folder = plan.folder;
    m_galleries.push_back(std::move(g));
    report({.kind = RunReport::Kind::GalleryPlanned,
            .rows = m_galleries.back().rows,
            .title = plan.title,
            .count = int(plan.toFetch.size()),
            .number = plan.number});
    m_galleries.back().unfinished = int(plan.toFetch.size());
    // A gallery without pictures, or with none that can be fetched, is dealt with at once; it
    // gets its folder all the same.
    if (plan.pictures == 0) {
        folderOf(gallery);
        m_folders.done(gallery);
    }
    for (int k = 0; k < int(plan.toFetch.size()); ++k) {
        PlannedPicture &p = plan.toFetch[size_t(k)];
        PictureJob job{gallery,           k, p.position, std::move(p.url), std::move(p.sourceUrl),
                       std::move(p.file), 0};
        if (job.url.isEmpty()) {
            folderOf(gallery);
            failed(job, PictureResult::Failed, {FailureCode::UnusableAddress, 0, {}});
            continue;
        }
        m_transfers->enqueue(std::move(job));
    }
}

// A gallery's folder is made when the run gets to it, so a run that stops early leaves none for
// the galleries it never reached. It is made and opened from its run folder without following a
// link, and held open while its pictures are written: they go into that folder even if its path
// is swapped meanwhile.
RunEngine::Folder RunEngine::folderOf(int gallery, std::shared_ptr<const OpenFolder> *open) {
    Gallery &g = m_galleries[size_t(gallery)];
    if (!g.folderError.isEmpty())
        return Folder::Failed;
    GalleryFolders::Opened opened = m_folders.open(gallery, g.folder);
    if (!opened.folder) {
        if (opened.ranOutOfDescriptors)
            return Folder::NoDescriptors;
        g.folderError = opened.error;
        return Folder::Failed;
    }
    if (!g.folderOpened) {
        g.folderOpened = true;
        if (m_source->continuesEarlierRun())
            removePartialFiles(*opened.folder);
    }
    if (open)
        *open = std::move(opened.folder);
    return Folder::Open;
}

void RunEngine::startPictures() {
    while (std::optional<PictureJob> job = m_transfers->next()) {
        const Folder folder = folderOf(job->gallery, &job->folder);
        if (folder == Folder::NoDescriptors) {
            // Tried again once transfers in flight have ended and given theirs back.
            m_transfers->later(std::move(*job));
            return;
        }
        if (folder == Folder::Failed) {
            failed(*job, PictureResult::Failed,
                   {FailureCode::Folder, 0, m_galleries[size_t(job->gallery)].folderError});
            continue;
        }
        if (m_input.settings.reuseSaved && m_record.record()) {
            std::optional<PlacedCopy> placed;
            try {
                placed = placeEarlierCopy(*m_record.record(), *job);
            } catch (const RecordError &) {
                // Not placed: fetched instead.
            }
            if (placed) {
                ++m_summary.picturesReused;
                saved(*job, placed->bytes, placed->sha256, true, placed->stamp);
                continue;
            }
        }
        m_transfers->start(std::move(*job));
    }
}

// Once the last picture of a gallery has ended, its folder is let go.
void RunEngine::pictureEnded(Gallery &gallery, int number) {
    if (--gallery.unfinished > 0)
        return;
    m_folders.done(number);
    gallery.folder = QString();
}

void RunEngine::ended(const TransferEnd &end) {
    const TransferResult &result = end.result;
    if (result.outcome == TransferOutcome::Saved) {
        // The stamp the file has now, with the digest just taken of its bytes.
        const QString &file = end.job.file;
        saved(end.job, result.bytes, result.sha256, false,
              stampOf(end.job.folder ? end.job.folder->fd() : AT_FDCWD,
                      QFile::encodeName(end.job.folder ? file.mid(file.lastIndexOf(QLatin1Char('/')) + 1)
                                                       : file)));
    } else if (meansDiskFull(result)) {
        failed(end.job, PictureResult::Failed, failureOf(result));
        // Every further picture would fail the same way.
        if (!m_diskFull)
            fail(QStringLiteral("磁盘已满，无法继续写入 %1：%2")
                     .arg(QFileInfo(end.job.file).path(), result.detail));
        m_diskFull = true;
    } else {
        failed(end.job, pictureResultOf(result.outcome), failureOf(result));
    }
}

void RunEngine::saved(const PictureJob &job, qint64 bytes, const QByteArray &sha256, bool reused,
                      std::optional<FileStamp> stamp) {
    ++m_summary.picturesSaved;
    const Gallery &g = m_galleries[size_t(job.gallery)];
    m_record.pictureSaved(g.recordRun, g.recordSeq, job.position, bytes, sha256, reused, stamp);
    m_sequencer.pictureDone(job.gallery, job.index, PictureResult::Saved);
    pictureEnded(m_galleries[size_t(job.gallery)], job.gallery);
    report({.kind = RunReport::Kind::Saved,
            .rows = g.rows,
            .title = g.title,
            .text = job.file,
            .position = job.position});
    for (const PlaceholderSpotter::Sighting &s :
         m_spotter.saved(job.url, sha256, {job.gallery, job.position}))
        suspected(s, job);
}

// The address of a picture saved earlier, as the catalogue has it: the run keeps no picture once
// it has ended, so it is read again from the record, or else from the catalogue.
QString RunEngine::addressOf(const Gallery &gallery, int position) {
    if (RunRecord *record = m_record.record()) {
        try {
            return record->sourceUrlOf(gallery.recordRun, gallery.recordSeq, position);
        } catch (const RecordError &) {
            // Then from the catalogue, when the run has one.
        }
    }
    if (m_lookup) {
        const std::vector<std::optional<QString>> urls = m_lookup(gallery.title);
        if (position >= 0 && size_t(position) < urls.size())
            return urls[size_t(position)].value_or(QString());
    }
    return QString();
}

// Flagged in the record, where a retry finds it. The flag is written after the picture's own
// ending, whichever batch of the record's writes that is in.
void RunEngine::suspected(const PlaceholderSpotter::Sighting &picture, const PictureJob &latest) {
    ++m_summary.picturesSuspect;
    Gallery &g = m_galleries[size_t(picture.gallery)];
    if (!g.suspect) {
        g.suspect = true;
        m_summary.suspectGalleries << g.title;
    }
    const QString host = QUrl::fromEncoded(latest.url).host();
    if (!m_summary.suspectHosts.contains(host))
        m_summary.suspectHosts << host;
    m_record.pictureSuspected(g.recordRun, g.recordSeq, picture.position);
    const bool isLatest = picture.gallery == latest.gallery && picture.position == latest.position;
    const QString address = isLatest ? latest.sourceUrl : addressOf(g, picture.position);
    report({.kind = RunReport::Kind::Suspected,
            .rows = g.rows,
            .title = g.title,
            .text = address,
            .position = picture.position});
}

void RunEngine::failed(const PictureJob &job, PictureResult result, const PictureFailure &failure) {
    ++m_summary.picturesFailed;
    Gallery &g = m_galleries[size_t(job.gallery)];
    if (!g.failed) {
        g.failed = true;
        m_summary.failedGalleries << g.title;
    }
    m_record.pictureFailed(g.recordRun, g.recordSeq, job.position, failure);
    m_sequencer.pictureDone(job.gallery, job.index, result);
    pictureEnded(g, job.gallery);
    report({.kind = RunReport::Kind::Failed,
            .rows = g.rows,
            .title = g.title,
            .text = job.sourceUrl,
            .reason = failureText(failure),
            .position = job.position});
}

void RunEngine::reportEvents() {
    // A slow gallery can hold back the events of many galleries after it: such a flood goes out in
    // batches of bounded size, which the receiving side runs in slices between them.
    for (DownloadEvent &e : m_sequencer.takeEvents())
        report({.kind = RunReport::Kind::Progress, .event = std::move(e)});
    if (std::optional<int> planned = m_record.plannedPictures(); planned && *planned != m_reportedPlan) {
        m_reportedPlan = *planned;
        report({.kind = RunReport::Kind::PicturesPlanned, .count = *planned});
    }
    reportRecorded();
}

// Told in the order of the pictures' reports, each of which handed the record one entry.
void RunEngine::reportRecorded() {
    if (const qint64 written = m_record.written(); written != m_reportedWritten) {
        m_reportedWritten = written;
        report({.kind = RunReport::Kind::EndingsRecorded, .recorded = written});
    }
}

// Whatever ended the run: no transfer is left running or half-written, what the list is owed is
// reported, and the record says how the run ended. Nothing here may throw.
void RunEngine::wrapUp() {
    try {
        if (m_transfers)
            m_transfers->abortAll();
        reportEvents();
        // The list hears of every picture before the record is finished, which may wait for
        // another program's write.
        postReports(true);
    } catch (const std::exception &e) {
        fail(QStringLiteral("下载意外中止：%1").arg(whatOf(e)));
    }
    m_record.finish(m_summary.ending());
    reportRecorded();
    m_summary.galleries = m_sequencer.galleriesFinished();
    m_summary.recordError = m_record.error();
}
