// pelix-thumbnailer.so: the Thumbnailer behind ThumbnailerModule's entry, with a worker pool of its
// own. Built with everything hidden but the entry, so that its copies of the lower layers never
// stand in for the program's.
#include "platform/workerpool.h"
#include "thumbnails/fitteddecode.h"
#include "thumbnails/thumbnailer.h"
#include "thumbnails/thumbnailermodule.h"

namespace {

struct Module {
    WorkerPool pool; // before the thumbnailer, whose jobs run on it
    Thumbnailer thumbnailer;

    explicit Module(QList<ThumbnailCache::Size> sizes)
        : thumbnailer(pool, ThumbnailCache(), std::move(sizes)) {}
};

void *make(const int *sizes, int count) {
    quietDecoderMessages();
    QList<ThumbnailCache::Size> chosen;
    for (int i = 0; i < count; ++i)
        chosen << ThumbnailCache::Size(sizes[i]);
    return new Module(std::move(chosen));
}

void add(void *module, const QString &picture) {
    static_cast<Module *>(module)->thumbnailer.add(picture);
}

void destroy(void *module) {
    delete static_cast<Module *>(module);
}

const ThumbnailerModule::Entry kEntry{ThumbnailerModule::kVersion, &make, &add, &destroy};

} // namespace

extern "C" __attribute__((visibility("default"))) const ThumbnailerModule::Entry *pelixThumbnailerEntry() {
    return &kEntry;
}
