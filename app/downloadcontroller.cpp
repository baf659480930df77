#include "app/downloadcontroller.h"

#include <QDir>

#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "platform/runlock.h"
#include "platform/worker.h"
#include "record/runrecord.h"
#include "settings/downloadsettingsstore.h"
#include "thumbnails/thumbnailer.h"

namespace {
QList<int> rowsOf(const std::vector<DownloadRow> &rows) {
    QList<int> out;
    out.reserve(qsizetype(rows.size()));
    for (const DownloadRow &row : rows)
        out << row.row;
    return out;
}
} // namespace

DownloadController::DownloadController(WorkerPool &pool, std::shared_ptr<const Catalogue> catalogue,
                                       GalleryListModel &list, GallerySearch &search, QObject *parent,
                                       Thumbnailer *thumbnailer)
    : QObject(parent), m_pool(pool), m_catalogue(std::move(catalogue)), m_list(list), m_search(search),
      m_thumbnailer(thumbnailer) {}

// A run still going is aborted (its partial files removed on its way out, in the pool); a clearing
// finishes in the pool, unheard.
DownloadController::~DownloadController() {
    delete m_run;
}

DownloadController::Activity DownloadController::activity() const {
    return m_run ? m_runActivity : isClearing() ? Activity::Clearing : Activity::None;
}

bool DownloadController::listSettled() const {
    return !m_search.isRunning() && !isClearing();
}

QString DownloadController::busyReason() const {
    if (m_run)
        return QStringLiteral("正在下载，一次只能进行一个下载。请等这次下载结束后再重试。");
    if (!listSettled())
        return QStringLiteral("请等查询或清理缓存结束后再重试。");
    return QString();
}

bool DownloadController::download(std::vector<DownloadRow> rows) {
    const QList<int> listed = rowsOf(rows);
    const DownloadSettings settings = loadDownloadSettings();
    DownloadRun *run =
        m_pictureLookup
            ? new DownloadRun(m_pool, m_pictureLookup, QDir::currentPath(), std::move(rows), settings, this)
            : new DownloadRun(m_pool, m_catalogue, QDir::currentPath(), std::move(rows), settings, this);
    return start(run, listed, Activity::Download, settings.thumbnails);
}

bool DownloadController::retryRows(std::vector<DownloadRow> rows) {
    const QList<int> listed = rowsOf(rows);
    const DownloadSettings settings = loadDownloadSettings();
    return start(new DownloadRun(m_pool, RetryRequest{std::move(rows), QString()}, settings, this), listed,
                 Activity::Retry, settings.thumbnails);
}

bool DownloadController::retryRunFolder(const QString &runFolder, PicturePlaces only) {
    // A run retried from the history numbers its galleries itself: the list's rows are not its.
    const DownloadSettings settings = loadDownloadSettings();
    return start(new DownloadRun(m_pool, RetryRequest{{}, runFolder, std::move(only)}, settings, this), {},
                 Activity::Retry, settings.thumbnails);
}

bool DownloadController::start(DownloadRun *run, const QList<int> &rows, Activity activity, bool thumbnails) {
    if (!busyReason().isEmpty()) {
        delete run;
        return false;
    }
    m_run = run;
    m_runActivity = activity;
    m_runFolder.clear();
    // Nothing an earlier run showed stays on the rows this run fetches; other rows keep theirs.
    m_list.resetRows(rows);
    connect(run, &DownloadRun::resetProgress, &m_list, &GalleryListModel::resetProgress);
    connect(run, &DownloadRun::stepProgress, &m_list, &GalleryListModel::stepProgress);
    connect(run, &DownloadRun::runFolderReady, this, [this](const QString &folder) { m_runFolder = folder; });
    // A run retried from the history numbers its galleries itself: the list's rows of the same titles
    // show them.
    m_byTitle = activity == Activity::Retry && rows.isEmpty();
    m_rowsOfRun.clear();
    showOnRows(run);
    connect(run, &DownloadRun::finished, this, &DownloadController::onRunFinished);
    // Each picture as it lands, while its bytes are still in memory; the thumbnailer takes its time.
    if (thumbnails && m_thumbnailer)
        connect(run, &DownloadRun::pictureSaved, this,
                [thumbnailer = m_thumbnailer](const QList<int> &, const QString &, int, const QString &file) {
                    thumbnailer->add(file);
                });
    emit runStarted(run);
    run->start();
    emit activityChanged();
    return true;
}

QList<int> DownloadController::listRows(const QList<int> &runRows) const {
    if (!m_byTitle)
        return runRows;
    QList<int> rows;
    for (int r : runRows)
        rows += m_rowsOfRun.value(r);
    return rows;
}

void DownloadController::showOnRows(DownloadRun *run) {
    connect(run, &DownloadRun::galleryPlanned, this, &DownloadController::onGalleryPlanned);
    connect(run, &DownloadRun::rowProgress, this, &DownloadController::onRowProgress);
    connect(run, &DownloadRun::pictureFailed, this, &DownloadController::onPictureFailed);
    connect(run, &DownloadRun::pictureSuspected, this, &DownloadController::onPictureSuspected);
}

void DownloadController::onGalleryPlanned(const QList<int> &runRows, const QString &title) {
    if (m_byTitle) {
        QList<int> listed;
        for (int row = 0; row < m_list.rowCount(); ++row)
            if (m_list.title(row) == title)
                listed << row;
        for (int r : runRows)
            m_rowsOfRun.insert(r, listed);
        // Nothing an earlier run showed stays on the rows this one fetches.
        m_list.resetRows(listed);
    }
    m_list.setRunFolder(listRows(runRows), m_runFolder);
}

void DownloadController::onRowProgress(int runRow, const GalleryProgress &progress) {
    for (int row : listRows({runRow}))
        m_list.setProgress(row, progress);
}

void DownloadController::onPictureFailed(const QList<int> &runRows, const QString &, int position,
                                         const QString &url, const QString &reason) {
    for (int row : listRows(runRows))
        m_list.addFailure(row, position, url, reason);
}

void DownloadController::onPictureSuspected(const QList<int> &runRows, const QString &, int position,
                                            const QString &url) {
    for (int row : listRows(runRows))
        m_list.addSuspect(row, position, url);
}

void DownloadController::stop() {
    if (m_run)
        m_run->stop();
}

void DownloadController::onRunFinished(const DownloadSummary &summary) {
    const bool retry = m_runActivity == Activity::Retry;
    m_run->deleteLater();
    m_run = nullptr;
    m_runActivity = Activity::None;
    emit activityChanged();
    emit runFinished(summary, retry);
}

bool DownloadController::countCache(const QString &cacheRoot) {
    if (m_run || isClearing())
        return false;
    // Walking a large cache takes a while: the question waits for the count, the window does not.
    m_clearing = std::make_unique<Worker>(m_pool);
    m_clearing->start([this, root = cacheRoot, keep = m_keep](Worker::Context &context) {
        const CacheClearing::Keep kept = CacheClearing::either(keep, CacheClearing::runsHeldElsewhere());
        CacheClearing::Contents contents = CacheClearing::count(root, kept, context.stopToken());
        // The question says who holds each run it leaves.
        for (QString &path : contents.kept)
            if (const QString holder = RunLock::heldBy(path); !holder.isEmpty())
                path = QStringLiteral("%1（%2）").arg(path, holder);
        if (!context.stopRequested())
            context.report([this, contents = std::move(contents)] { onCacheCounted(contents); });
    });
    emit activityChanged();
    return true;
}

void DownloadController::onCacheCounted(const CacheClearing::Contents &contents) {
    m_clearing.reset();
    m_counted = true;
    emit cacheCounted(contents);
}

void DownloadController::keepCache() {
    if (!std::exchange(m_counted, false))
        return;
    emit activityChanged();
}

bool DownloadController::clearCache(const QString &cacheRoot) {
    if (m_run || m_clearing)
        return false;
    m_counted = false;
    // Deleting many pictures takes a while; the window stays usable, with the download and a
    // second clearing held back until it is done.
    m_clearing = std::make_unique<Worker>(m_pool);
    m_clearing->start([this, root = cacheRoot, shown = m_list.runFolders(), keep = m_keep,
                       record = RunRecord::defaultFile()](Worker::Context &context) {
        // Run folders the question said stay are not named again among what could not be deleted.
        const CacheClearing::Keep kept = CacheClearing::either(keep, CacheClearing::runsHeldElsewhere());
        CacheClearing::Cleared cleared = CacheClearing::clear(root, kept, record, shown, context.stopToken());
        if (!context.stopRequested())
            context.report([this, cleared = std::move(cleared)] { onCacheCleared(cleared); });
    });
    emit activityChanged();
    return true;
}

void DownloadController::onCacheCleared(const CacheClearing::Cleared &cleared) {
    m_clearing.reset();
    // The rows whose pictures were deleted no longer show them as saved.
    m_list.forgetRunFolders(cleared.gone);
    emit activityChanged();
    emit cacheCleared(cleared.failures);
}

void DownloadController::abandon() {
    delete m_run;
    m_run = nullptr;
    m_runActivity = Activity::None;
    m_clearing.reset();
    m_counted = false;
}
