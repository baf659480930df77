#pragma once

#include <functional>

#include <QUrl>

// Opens folders and web addresses with the desktop's own programs. The handler is a seam: tests
// install one that records what would have been opened; the real one asks QDesktopServices.
namespace DesktopOpener {
using Handler = std::function<bool(const QUrl &)>;

bool open(const QUrl &url);
bool openFolder(const QString &path);
// Installs `handler` (an empty one restores the desktop's) and returns the previous one.
Handler setHandler(Handler handler);
} // namespace DesktopOpener
