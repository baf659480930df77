#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QString>

#include "download/downloadrules.h"
#include "download/downloadtypes.h"
#include "platform/httptransfers.h"
#include "platform/sha256.h"

// One picture a run fetches.
struct PictureJob {
    int gallery = 0; // the run's number for its gallery
    int index = 0;   // among the gallery's pictures in this run
    int position = 0;
    QByteArray url;
    QString sourceUrl;
    QString file; // as recorded and shown
    // The gallery's folder, held open once the run has made it: the file goes in there.
    std::shared_ptr<const OpenFolder> folder;
    int retriesDone = 0;
};

// A picture whose transfer has ended for good (transient failures are tried again first).
struct TransferEnd {
    PictureJob job;
    TransferResult result;
};

// The pictures of a run on their way: those waiting their turn, those waiting to be tried again
// after a transient failure, and those in flight, at most `maxTransfers` at once. Runs on the
// run's thread; only wakeup() may be called from another.
class TransferScheduler {
public:
    explicit TransferScheduler(const DownloadSettings &settings);

    void enqueue(PictureJob job);
    // Whether the queue is short enough to plan more galleries: a run of any length holds a
    // bounded amount in memory.
    bool wantsMore() const { return m_queue.size() < m_maxTransfers; }
    // The next picture to start, while a transfer may start.
    std::optional<PictureJob> next();
    void start(PictureJob job);
    // A picture that could not start for want of descriptors: queued again a little later, as
    // often as it takes; it is never failed for that.
    void later(PictureJob job);
    bool inFlight() const { return !m_active.empty(); }
    // Nothing waits and nothing is in flight.
    bool idle() const { return m_active.empty() && m_queue.empty() && m_delayed.empty(); }

    // Moves the transfers on, waiting while any are out until one ends or a retry is due (at
    // most `longest`; not at all with none out), and answers the pictures that ended for good.
    // A transient failure is queued again after its delay, unless `stopping`.
    std::vector<TransferEnd> wait(bool stopping, std::chrono::milliseconds longest = std::chrono::seconds(1));
    void wakeup() { m_transfers.wakeup(); }
    // Every transfer in flight stops, its temporary file removed.
    void abortAll() { m_transfers.abortAll(); }

private:
    using Clock = std::chrono::steady_clock;
    void queueDueRetries();

    RetryPolicy m_retryPolicy;
    size_t m_maxTransfers;
    HttpTransfers m_transfers;
    std::deque<PictureJob> m_queue;
    std::multimap<Clock::time_point, PictureJob> m_delayed;
    std::unordered_map<quint64, PictureJob> m_active;
    quint64 m_nextId = 1;
};

// Options of the transfers as the settings ask for them.
TransferOptions transferOptions(const DownloadSettings &settings);
