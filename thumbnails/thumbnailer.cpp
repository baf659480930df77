/*
 * Makes missing cache thumbnails in the background, one picture at a time, on a pool thread that
 * yields to other work. add() queues a path and starts a job when none runs; the job loops in
 * work(), handing each path to thumbnail(), until nothing waits or a stop is requested. Both sides
 * share the Queue, whose mutex is released while a picture is decoded.
 */
#include "thumbnails/thumbnailer.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "platform/regularfile.h"
#include "platform/workerpool.h"

namespace {
// A picture larger than this is left to the preview, which reads it as it decodes.
constexpr qint64 kMaxPictureBytes = 64ll * 1024 * 1024;

// The calling thread runs only on a processor nothing else wants.
void runWhenIdle() {
    sched_param none{};
    // Where SCHED_IDLE is refused, the thread gets the weakest nice value instead; on Linux, a
    // thread id here affects that thread alone.
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0)
        setpriority(PRIO_PROCESS, id_t(gettid()), 19);
}
} // namespace

// Owned jointly with the job, so one still busy when the Thumbnailer is destroyed keeps a live
// mutex.
struct Thumbnailer::Queue {
    mutable std::mutex mutex;
    std::deque<QString> waiting;
    bool running = false; // a job is at the queue
    Counts counts;
    int maxWaiting = 0;
    std::stop_source stop{std::nostopstate}; // of the job at the queue
};

Thumbnailer::Thumbnailer(WorkerPool &pool, ThumbnailCache cache, QList<ThumbnailCache::Size> sizes,
                         int maxWaiting)
    : m_pool(pool), m_cache(std::move(cache)), m_sizes(std::move(sizes)), m_queue(std::make_shared<Queue>()) {
    m_queue->maxWaiting = std::max(1, maxWaiting);
}

Thumbnailer::~Thumbnailer() {
    std::lock_guard lock(m_queue->mutex);
    m_queue->waiting.clear();
    if (m_queue->running)
        m_queue->stop.request_stop();
}

void Thumbnailer::add(const QString &picture) {
    std::lock_guard lock(m_queue->mutex);
    if (int(m_queue->waiting.size()) >= m_queue->maxWaiting) {
        ++m_queue->counts.dropped;
        return;
    }
    m_queue->waiting.push_back(picture);
    if (m_queue->running)
        return;
    // A job takes pictures until none waits, and ends: no thread stays for a queue that is empty.
    m_queue->running = true;
    // The lock is still held, so the job cannot clear running before stop is assigned.
    m_queue->stop = m_pool.start([queue = m_queue, cache = m_cache, sizes = m_sizes](std::stop_token stop) {
        runWhenIdle();
        work(*queue, cache, sizes, stop);
    });
}

void Thumbnailer::work(Queue &queue, const ThumbnailCache &cache, const QList<ThumbnailCache::Size> &sizes,
                       const std::stop_token &stop) {
    for (;;) {
        QString picture;
        {
            std::lock_guard lock(queue.mutex);
            // Checking the queue and clearing running under one lock strands no picture: an add()
            // comes either before, and is seen here, or after, and starts a new job.
            if (queue.waiting.empty() || stop.stop_requested()) {
                queue.running = false;
                return;
            }
            picture = std::move(queue.waiting.front());
            queue.waiting.pop_front();
        }
        Counts counts;
        thumbnail(cache, sizes, picture, counts);
        std::lock_guard lock(queue.mutex);
        queue.counts.made += counts.made;
        queue.counts.fresh += counts.fresh;
        queue.counts.failed += counts.failed;
    }
}

Thumbnailer::Counts Thumbnailer::counts() const {
    std::lock_guard lock(m_queue->mutex);
    return m_queue->counts;
}

bool Thumbnailer::idle() const {
    std::lock_guard lock(m_queue->mutex);
    return !m_queue->running;
}

bool Thumbnailer::thumbnail(const ThumbnailCache &cache, const QList<ThumbnailCache::Size> &sizes,
                            const QString &picture, Counts &counts) {
    // Taken before the bytes are read: if the picture changes in between, its thumbnail carries
    // the older time and counts as stale.
    const std::optional<qint64> mtime = ThumbnailCache::mtimeOf(picture);
    if (!mtime)
        return false;
    QList<ThumbnailCache::Size> missing;
    for (ThumbnailCache::Size size : sizes)
        if (!cache.read(picture, *mtime, size))
            missing << size;
    if (missing.isEmpty() || cache.failed(picture, *mtime)) {
        ++counts.fresh;
        return false;
    }
    // Read just after it was written, the picture comes from memory, not the disk.
    const Expected<QByteArray> bytes = readRegularFile(picture, kMaxPictureBytes);
    // No failure mark is left here, so the picture is tried again when next added.
    if (!bytes)
        return false;
    const Thumbnails made = makeThumbnails(*bytes, missing);
    if (made.images.isEmpty()) {
        ++counts.failed;
        cache.writeFailure(picture, *mtime);
        return true;
    }
    // Images come back largest first, so the sizes are sorted to match by index: missing 128 and
    // 512 become 512, 128.
    std::sort(missing.begin(), missing.end(), std::greater<>());
    for (qsizetype i = 0; i < missing.size(); ++i)
        cache.write(picture, *mtime, missing[i], made.images[i], made.original);
    ++counts.made;
    return true;
}
