/*
 * Moves a run's pictures between a queue, a map of delayed ones ordered by due time, and a map of
 * those in flight keyed by transfer id. next() takes a picture off the queue and start() puts it
 * in flight, so the caller has to pass on what next() returned or the picture is lost. wait()
 * matches results to their jobs by id, then either delays a job again or returns it as ended.
 */
#include "download/transferscheduler.h"

#include <algorithm>

#include <QFileInfo>

#include "platform/descriptorlimit.h"

TransferOptions transferOptions(const DownloadSettings &s) {
    TransferOptions o;
    o.connectTimeout = s.connectTimeout;
    o.lowSpeedLimit = s.lowSpeedLimit;
    o.lowSpeedTime = s.lowSpeedTime;
    o.maxBytes = s.maxPictureBytes;
    o.maxTime = s.maxPictureTime;
    o.maxConnections = transferBudget(DescriptorLimit::current(), s.maxTransfers).connections;
    o.maxHostConnections = std::max(s.maxPerHost, 1);
    o.caFile = s.caFile;
    o.referer = s.referer;
    o.userAgent = s.userAgent;
    o.headers = s.headers;
    o.delay = s.delay;
    o.cookieFile = s.cookieFile;
    o.hostRules = s.hostRules;
    o.proxy = {s.proxy, s.noProxy};
    // Widened before multiplying: in 32 bits, 2097152 KiB would already overflow.
    o.maxBytesPerSecond = qint64(s.maxKiBPerSecond) * 1024;
    o.hashBodies = s.hashPictures;
    return o;
}

TransferScheduler::TransferScheduler(const DownloadSettings &settings)
    : m_retryPolicy{settings.retries, settings.retryBaseDelay},
      m_maxTransfers(size_t(transferBudget(DescriptorLimit::current(), settings.maxTransfers).transfers)),
      m_transfers(transferOptions(settings)) {}

void TransferScheduler::enqueue(PictureJob job) {
    m_queue.push_back(std::move(job));
}

// Due retries go to the front, ahead of pictures not yet tried. Of several due at once, the one
// due last ends up first.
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
    // The job enters the map before its transfer starts, and the argument is moved from here on,
    // so the address and file are read through the reference.
    PictureJob &started = m_active.emplace(id, std::move(job)).first->second;
    if (started.folder)
        m_transfers.start(id, started.url, started.folder, QFileInfo(started.file).fileName());
    else
        m_transfers.start(id, started.url, started.file);
}

namespace {
constexpr std::chrono::milliseconds kDescriptorWait(50);
}

void TransferScheduler::later(PictureJob job) {
    m_delayed.emplace(Clock::now() + kDescriptorWait, std::move(job));
}

std::vector<TransferEnd> TransferScheduler::wait(bool stopping, std::chrono::milliseconds longest) {
    using std::chrono::milliseconds;
    // Nothing to wait for when no transfer is out and no retry is due later: what is queued or
    // still to plan moves on at once (pictures placed from an earlier run, or that failed before
    // they started). Otherwise until a transfer ends or the next retry is due.
    milliseconds timeout(0);
    if (!m_active.empty() || !m_delayed.empty()) {
        timeout = longest;
        // Rounded up, so that 0.4 ms left waits 1 ms instead of returning early with nothing due;
        // an overdue retry gives 0.
        if (!m_delayed.empty())
            timeout = std::clamp(std::chrono::ceil<milliseconds>(m_delayed.begin()->first - Clock::now()),
                                 milliseconds(0), timeout);
    }
    std::vector<TransferEnd> ended;
    for (TransferResult &result : m_transfers.wait(timeout)) {
        auto found = m_active.find(result.id);
        PictureJob job = std::move(found->second);
        m_active.erase(found);
        // Comes before the retry policy, so a shortage of descriptors leaves retriesDone as it
        // was.
        if (result.outcome != TransferOutcome::Saved && DescriptorLimit::ranOut(result.systemError)) {
            later(std::move(job));
            continue;
        }
        if (result.outcome != TransferOutcome::Saved && !stopping) {
            // The policy sees the retries already made, 0 at the first failure. Without a delay
            // from it, the failure is final and is returned below.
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
