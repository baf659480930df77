#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include "thumbnails/thumbnailcache.h"

class Worker;
class WorkerPool;

// Decodes picture files, each scaled to fit a box, on threads of the pool, and hands the images
// back on the thread that created the decoder. What waits to be decoded is a queue the owner
// replaces whenever its idea of what matters first changes (the rows now on screen, then those
// near them); the decoding jobs take from its front, so a change takes effect at the next picture.
class ImageDecoder : public QObject {
    Q_OBJECT

public:
    struct Request {
        int key = 0;
        QString file;
        QSize box; // device pixels; the picture keeps its proportions and is never enlarged
    };
    struct Result {
        enum Outcome { Decoded, Missing, Undecodable } outcome = Undecodable;
        QImage image;   // RGB32 or premultiplied ARGB32, ready to become a pixmap
        QSize original; // the picture's own size, when known
        QString problem;
        bool fromCache = false; // a thumbnail from the desktop's cache, not the picture decoded now
    };

    // `jobs`: pictures decoded at once. With `cache`, a picture's valid thumbnail there is taken
    // instead of decoding the picture.
    ImageDecoder(WorkerPool &pool, int jobs, QObject *parent = nullptr,
                 std::optional<ThumbnailCache> cache = {});
    ~ImageDecoder() override; // drops what waits; a picture being decoded finishes in the pool

    // Replaces what waits, first first. A request being decoded at the moment (the same key and
    // file) is left out: its result is on its way.
    void setQueue(std::vector<Request> requests);
    // Nothing waits and every result taken has been handed over.
    bool idle() const;

    // The decoding itself, on whatever thread calls it. Decides the format by content, whatever
    // the file's name says. With `cache`, its valid thumbnail of the smallest size that covers the
    // box comes first.
    static Result decode(const QString &file, QSize box, const ThumbnailCache *cache = nullptr);

signals:
    void decoded(int key, const QString &file, const ImageDecoder::Result &result);

private:
    struct Queue;
    void startJob();

    WorkerPool &m_pool;
    int m_jobs;
    std::shared_ptr<Queue> m_queue;
    std::vector<std::unique_ptr<Worker>> m_workers;
};
