#include "download/transferscheduler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "download/runrecord.h"

TransferOptions transferOptions(const DownloadSettings &s) {
    TransferOptions o;
    o.connectTimeout = s.connectTimeout;
    o.lowSpeedLimit = s.lowSpeedLimit;
    o.lowSpeedTime = s.lowSpeedTime;
    o.maxBytes = s.maxPictureBytes;
    o.maxTime = s.maxPictureTime;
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
    o.hashBodies = s.hashPictures;
    return o;
}

TransferScheduler::TransferScheduler(const DownloadSettings &settings)
    : m_retryPolicy{settings.retries, settings.retryBaseDelay},
      m_maxTransfers(size_t(std::max(settings.maxTransfers, 1))), m_transfers(transferOptions(settings)) {}

void TransferScheduler::enqueue(PictureJob job) {
    m_queue.push_back(std::move(job));
}

void TransferScheduler::queueDueRetries() {
    const Clock::time_point now = Clock::now();
    while (!m_delayed.empty() && m_delayed.begin()->first <= now) {
        m_queue.push_front(std::move(m_delayed.begin()->second));
        m_delayed.erase(m_delayed.begin());
    }
}

std::optional<PictureJob> TransferScheduler::next() {
    queueDueRetries();
    if (m_active.size() >= m_maxTransfers || m_queue.empty())
        return std::nullopt;
    PictureJob job = std::move(m_queue.front());
    m_queue.pop_front();
    return job;
}

void TransferScheduler::start(PictureJob job) {
    const quint64 id = m_nextId++;
    PictureJob &started = m_active.emplace(id, std::move(job)).first->second;
    if (started.folder)
        m_transfers.start(id, started.url, started.folder, QFileInfo(started.file).fileName());
    else
        m_transfers.start(id, started.url, started.file);
}

std::vector<TransferEnd> TransferScheduler::wait(bool stopping) {
    using std::chrono::milliseconds;
    // Nothing to wait for when no transfer is out and no retry is due later: what is queued or
    // still to plan moves on at once (pictures placed from an earlier run, or that failed before
    // they started). Otherwise until a transfer ends or the next retry is due.
    milliseconds timeout(0);
    if (!m_active.empty() || !m_delayed.empty()) {
        timeout = milliseconds(1000);
        if (!m_delayed.empty())
            timeout = std::clamp(std::chrono::ceil<milliseconds>(m_delayed.begin()->first - Clock::now()),
                                 milliseconds(0), timeout);
    }
    std::vector<TransferEnd> ended;
    for (TransferResult &result : m_transfers.wait(timeout)) {
        auto found = m_active.find(result.id);
        PictureJob job = std::move(found->second);
        m_active.erase(found);
        if (result.outcome != TransferOutcome::Saved && !stopping) {
            if (auto delay = retryDelay(result, job.retriesDone, m_retryPolicy)) {
                ++job.retriesDone;
                m_delayed.emplace(Clock::now() + *delay, std::move(job));
                continue;
            }
        }
        ended.push_back({std::move(job), std::move(result)});
    }
    return ended;
}

// A copy of `from` as `name` in the folder, for file systems that will not link.
static bool copyInto(const QByteArray &from, int folder, const QByteArray &name) {
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool copied = out >= 0;
    for (ssize_t n = 1; copied && n > 0;) {
        n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        copied = n >= 0;
    }
    if (out >= 0 && ::close(out) != 0)
        copied = false;
    ::close(in);
    if (!copied && out >= 0)
        ::unlinkat(folder, name.constData(), 0);
    return copied;
}

std::optional<FileDigest> placeEarlierCopy(RunRecord &record, const PictureJob &job) {
    const int folder = job.folder ? job.folder->fd() : AT_FDCWD;
    const QByteArray to = QFile::encodeName(job.folder ? QFileInfo(job.file).fileName() : job.file);
    for (const RunRecord::SavedCopy &copy : record.savedCopies(job.url)) {
        if (copy.file == job.file)
            continue;
        const QByteArray from = QFile::encodeName(copy.file);
        struct stat st {};
        if (::stat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != copy.bytes)
            continue;
        const QByteArray temporary =
            to + ".part-reuse-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        bool placed = ::linkat(AT_FDCWD, from.constData(), folder, temporary.constData(), 0) == 0;
        if (!placed && (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP))
            placed = copyInto(from, folder, temporary);
        if (!placed)
            continue;
        // What is placed is read once: a file edited since it was saved, even to the same size,
        // is not taken for the picture.
        const std::optional<FileDigest> digest = digestOfFileIn(folder, temporary);
        const bool same =
            digest && digest->bytes == copy.bytes && (copy.sha256.isEmpty() || digest->sha256 == copy.sha256);
        if (!same || ::renameat(folder, temporary.constData(), folder, to.constData()) != 0) {
            ::unlinkat(folder, temporary.constData(), 0);
            continue;
        }
        return digest;
    }
    return std::nullopt;
}
