#include "download/downloadrun.h"

#include <QDateTime>
#include <QPointer>

#include "catalogue/catalogue.h"
#include "catalogue/catalogueindex.h"
#include "download/progresssequencer.h"
#include "download/runengine.h"
#include "download/runreport.h"
#include "platform/httptransfers.h"
#include "record/cachelayout.h"
#include "record/runrecord.h"

namespace {
std::shared_ptr<RunInput> freshInput(std::function<RunInput::PictureLookup(std::stop_token)> pictures,
                                     QString workingDirectory, std::vector<DownloadRow> rows,
                                     DownloadSettings settings) {
    auto input = std::make_shared<RunInput>();
    input->pictures = std::move(pictures);
    input->workingDirectory = std::move(workingDirectory);
    input->rows = std::move(rows);
    input->settings = std::move(settings);
    return input;
}
} // namespace

DownloadRun::DownloadRun(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue,
                         QString workingDirectory, std::vector<DownloadRow> rows, DownloadSettings settings,
                         QObject *parent)
    : DownloadRun(pool,
                  freshInput(
                      [catalogue = std::move(catalogue)](std::stop_token stop) -> PictureLookup {
                          return [index = catalogue->index(stop)](const QString &title) {
                              return index->picturesOfGallery(title);
                          };
                      },
                      std::move(workingDirectory), std::move(rows), std::move(settings)),
                  parent) {}

DownloadRun::DownloadRun(WorkerPool &pool, PictureLookup pictures, QString workingDirectory,
                         std::vector<DownloadRow> rows, DownloadSettings settings, QObject *parent)
    : DownloadRun(pool,
                  freshInput([pictures = std::move(pictures)](std::stop_token) { return pictures; },
                             std::move(workingDirectory), std::move(rows), std::move(settings)),
                  parent) {}

DownloadRun::DownloadRun(WorkerPool &pool, RetryRequest retry, DownloadSettings settings, QObject *parent)
    : DownloadRun(
          pool,
          [&] {
              auto input = std::make_shared<RunInput>();
              input->kind = RunInput::Kind::Retry;
              input->rows = std::move(retry.rows);
              input->retryFolder = std::move(retry.runFolder);
              input->retryOnly = std::move(retry.only);
              input->settings = std::move(settings);
              return input;
          }(),
          parent) {}

DownloadRun::DownloadRun(WorkerPool &pool, std::shared_ptr<RunInput> input, QObject *parent)
    : QObject(parent), m_input(std::move(input)), m_pool(pool), m_worker(pool) {
    qRegisterMetaType<DownloadSummary>();
    qRegisterMetaType<GalleryProgress>();
    if (m_input->settings.recordFile.isEmpty())
        m_input->settings.recordFile = RunRecord::defaultFile();
}

DownloadRun::~DownloadRun() = default;

void DownloadRun::start() {
    if (m_running)
        return;
    m_running = true;
    // Local time is read here rather than on the worker: the C library's time-zone state is not
    // made for threads reading it at once.
    m_input->runName = runNameAt(QDateTime::currentDateTime());
    // The job holds its input itself; reports reach `this` only while it exists.
    m_worker.start([this, input = m_input, &pool = m_pool](Worker::Context &context) {
        RunEngine engine(context, this, *input);
        // With the record open (and the SQLite driver loaded: dlopen holds the loader's lock, so
        // no sooner), libcurl and the thirty libraries under it load on a thread of their own while
        // the run makes its folder and records its plan, rather than in front of its first
        // request. A run of nothing has nothing to fetch.
        if (input->kind == RunInput::Kind::Retry || !input->rows.empty())
            pool.start([](std::stop_token) { HttpTransfers::prepare(); });
        engine.run();
    });
}

void DownloadRun::stop() {
    m_worker.requestStop();
}

void DownloadRun::apply(const DownloadEvent &e) {
    switch (e.kind) {
    case DownloadEvent::Kind::ResetProgress:
        emit resetProgress(e.maximum);
        break;
    case DownloadEvent::Kind::StepProgress:
        emit stepProgress();
        break;
    case DownloadEvent::Kind::RowProgress:
        emit rowProgress(e.row, e.progress);
        break;
    case DownloadEvent::Kind::GalleryFinished:
        emit galleryFinished(e.row, e.saved, e.failed);
        break;
    }
}

// In order, as the run told them. A slot may destroy the run: what the batch holds after that is
// dropped, as the mailbox drops what a gone run was still to be told.
void DownloadRun::take(const std::vector<RunReport> &reports) {
    const QPointer<DownloadRun> self(this);
    for (const RunReport &r : reports) {
        if (!self)
            return;
        switch (r.kind) {
        case RunReport::Kind::RunFolder:
            emit runFolderReady(r.text);
            break;
        case RunReport::Kind::PicturesPlanned:
            emit picturesPlanned(r.count);
            break;
        case RunReport::Kind::GalleryPlanned:
            emit galleryPlanned(r.rows, r.title, r.count, r.number);
            break;
        case RunReport::Kind::Saved:
            emit pictureEnded(true);
            if (self)
                emit pictureSaved(r.rows, r.title, r.position, r.text);
            break;
        case RunReport::Kind::Failed:
            emit pictureEnded(false);
            if (self)
                emit pictureFailed(r.rows, r.title, r.position, r.text, r.reason);
            break;
        case RunReport::Kind::Suspected:
            emit pictureSuspected(r.rows, r.title, r.position, r.text);
            break;
        case RunReport::Kind::Progress:
            apply(r.event);
            break;
        case RunReport::Kind::EndingsRecorded:
            emit endingsRecorded(r.recorded);
            break;
        }
    }
}

void DownloadRun::end(const DownloadSummary &summary) {
    m_running = false;
    emit finished(summary);
}
