#pragma once

#include <memory>
#include <stop_token>

#include <QList>
#include <QString>

#include "thumbnails/thumbnailcache.h"

class WorkerPool;

// Makes the thumbnails of pictures as a run saves them, into the shared cache, on one thread of the
// pool that runs only when the processors have nothing else to do (SCHED_IDLE, or nice 19 where
// that is refused): it never takes time from the transfers or the window. The thread is there
// while pictures wait and ends when none does. A picture waits its turn in a queue of bounded
// length; one that finds it full is left for the preview to thumbnail when it is shown, so the
// thumbnailer's memory stays the same however large the run.
class Thumbnailer {
public:
    // Counts since the thumbnailer began, for tests and the benchmarks.
    struct Counts {
        int made = 0;    // pictures whose thumbnails were written
        int fresh = 0;   // pictures whose thumbnails were there already
        int failed = 0;  // pictures noted as impossible to thumbnail
        int dropped = 0; // pictures the full queue turned away
    };

    Thumbnailer(WorkerPool &pool, ThumbnailCache cache, QList<ThumbnailCache::Size> sizes,
                int maxWaiting = 1024);
    ~Thumbnailer(); // what waits is dropped; a picture being thumbnailed finishes in the pool

    // A picture just saved, at this absolute path. Any thread.
    void add(const QString &picture);
    Counts counts() const;
    // No job is at the queue: nothing waits and nothing is being thumbnailed.
    bool idle() const;

    // The thumbnails of one picture, on the calling thread: made and written when missing or stale.
    // Answers whether it needed any.
    static bool thumbnail(const ThumbnailCache &cache, const QList<ThumbnailCache::Size> &sizes,
                          const QString &picture, Counts &counts);

private:
    struct Queue;
    static void work(Queue &queue, const ThumbnailCache &cache, const QList<ThumbnailCache::Size> &sizes,
                     const std::stop_token &stop);

    WorkerPool &m_pool;
    const ThumbnailCache m_cache;
    const QList<ThumbnailCache::Size> m_sizes;
    std::shared_ptr<Queue> m_queue;
};
