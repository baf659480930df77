/*
 * Opens URLs through a replaceable handler shared under a mutex, or through QDesktopServices when
 * none is set.
 */
#include "app/desktopopener.h"

#include <mutex>

#include <QDesktopServices>

namespace {
std::mutex g_mutex;
DesktopOpener::Handler g_handler;
} // namespace

bool DesktopOpener::open(const QUrl &url) {
    Handler handler;
    {
        std::lock_guard lock(g_mutex);
        // Copied so that the call runs unlocked: a handler may itself call setHandler() without
        // deadlocking.
        handler = g_handler;
    }
    return handler ? handler(url) : QDesktopServices::openUrl(url);
}

bool DesktopOpener::openFolder(const QString &path) {
    return open(QUrl::fromLocalFile(path));
}

DesktopOpener::Handler DesktopOpener::setHandler(Handler handler) {
    std::lock_guard lock(g_mutex);
    std::swap(g_handler, handler);
    return handler;
}
