#include "app/imagedecoder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>

#include "platform/regularfile.h"
#include "platform/worker.h"
#include "thumbnails/fitteddecode.h"

namespace {
// Nice 5 weighs a third of the window thread's 0: the window comes first, and the decoding still
// gets a fair part of a processor that other programs keep busy.
constexpr int kDecodingNice = 5;
// Pictures up to this size are read whole before decoding; a few of them at a time at most.
constexpr qint64 kReadWholeBytes = 32ll * 1024 * 1024;
} // namespace

struct ImageDecoder::Queue {
    std::mutex mutex;
    std::deque<Request> waiting;
    std::set<std::pair<int, QString>> decoding; // taken by a job, result not yet handed over
    int jobs = 0;                               // jobs that have not yet found the queue empty
    // Each job hands its results over through a mailbox of its own, and a busy window's thread may
    // serve one mailbox well before another: a job that ran on far ahead would have its later
    // pictures shown before another's earlier ones (the screen's). Jobs take a next picture only
    // while few results wait to be handed over, which also bounds the decoded images held.
    int limit = 1;
    std::condition_variable_any handedOver;
    std::optional<ThumbnailCache> cache; // read before decoding, when set
};

ImageDecoder::ImageDecoder(WorkerPool &pool, int jobs, QObject *parent, std::optional<ThumbnailCache> cache)
    : QObject(parent), m_pool(pool), m_jobs(std::max(1, jobs)), m_queue(std::make_shared<Queue>()) {
    m_queue->limit = 2 * m_jobs;
    m_queue->cache = std::move(cache);
}

ImageDecoder::~ImageDecoder() {
    std::lock_guard lock(m_queue->mutex);
    m_queue->waiting.clear();
}

void ImageDecoder::setQueue(std::vector<Request> requests) {
    int toStart = 0;
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->waiting.clear();
        for (Request &r : requests)
            if (!m_queue->decoding.contains({r.key, r.file}))
                m_queue->waiting.push_back(std::move(r));
        toStart = std::min(m_jobs - m_queue->jobs, int(m_queue->waiting.size()));
        m_queue->jobs += std::max(0, toStart);
    }
    for (int i = 0; i < toStart; ++i)
        startJob();
}

bool ImageDecoder::idle() const {
    std::lock_guard lock(m_queue->mutex);
    return m_queue->waiting.empty() && m_queue->decoding.empty();
}

void ImageDecoder::startJob() {
    std::erase_if(m_workers, [](const std::unique_ptr<Worker> &w) { return !w->isRunning(); });
    auto worker = std::make_unique<Worker>(m_pool);
    // A job keeps taking pictures until the queue is empty, so a gallery is decoded by a few
    // threads rather than one per picture.
    worker->start(
        [this, queue = m_queue](Worker::Context &context) {
            // Decoding threads (the pool's Cores lane) do nothing else: each yields the processor
            // to the window's thread, and to the display server painting it, whenever they want
            // it, and takes what they leave.
            setpriority(PRIO_PROCESS, id_t(gettid()), kDecodingNice);
            for (;;) {
                Request request;
                {
                    std::unique_lock lock(queue->mutex);
                    queue->handedOver.wait(lock, context.stopToken(), [&] {
                        return int(queue->decoding.size()) < queue->limit || queue->waiting.empty();
                    });
                    if (queue->waiting.empty() || context.stopRequested()) {
                        --queue->jobs;
                        return;
                    }
                    request = std::move(queue->waiting.front());
                    queue->waiting.pop_front();
                    queue->decoding.insert({request.key, request.file});
                }
                Result result = decode(request.file, request.box, queue->cache ? &*queue->cache : nullptr);
                context.report(
                    [this, queue, key = request.key, file = request.file, result = std::move(result)] {
                        {
                            std::lock_guard lock(queue->mutex);
                            queue->decoding.erase({key, file});
                        }
                        queue->handedOver.notify_all();
                        emit decoded(key, file, result);
                    });
            }
        },
        {}, WorkerPool::Lane::Cores);
    m_workers.push_back(std::move(worker));
}

ImageDecoder::Result ImageDecoder::decode(const QString &file, QSize box, const ThumbnailCache *cache) {
    Result result;
    if (!QFileInfo(file).isFile()) {
        result.outcome = Result::Missing;
        result.problem = QStringLiteral("文件不存在");
        return result;
    }
    if (cache) {
        // A thumbnail made since the picture last changed, at the smallest size that covers the box.
        const std::optional<qint64> mtime = ThumbnailCache::mtimeOf(file);
        if (std::optional<QImage> cached =
                mtime ? cache->read(file, *mtime,
                                    ThumbnailCache::sizeCovering(std::max(box.width(), box.height())))
                      : std::nullopt) {
            if (cached->width() > box.width() || cached->height() > box.height())
                *cached = cached->scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            cached->convertTo(cached->hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                        : QImage::Format_RGB32);
            result.outcome = Result::Decoded;
            result.image = std::move(*cached);
            result.fromCache = true;
            return result;
        }
    }
    // A picture of ordinary size is read whole and decoded from memory. The JPEG decoder then
    // sees the rest of the file at once, and its fast path wants several kilobytes ahead of every
    // block: fed from a file through a small buffer, it takes its slow path for most of each
    // picture (about a tenth more time for a full-HD photograph). A larger file, or one that cannot
    // be read whole, is left to the decoder to read as it goes (and to say why it cannot).
    QBuffer buffer;
    QImageReader reader;
    if (const Expected<QByteArray> bytes = readRegularFile(file, kReadWholeBytes)) {
        buffer.setData(*bytes);
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
    } else {
        reader.setFileName(file);
    }
    FittedPicture fitted = decodeFitted(reader, box);
    result.original = fitted.original;
    result.problem = fitted.problem;
    if (!fitted.image.isNull()) {
        result.outcome = Result::Decoded;
        result.image = std::move(fitted.image);
    }
    return result;
}
