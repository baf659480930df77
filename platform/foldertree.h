#pragma once

#include <stop_token>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "platform/error.h"

// A folder held open: files are made, renamed and removed in the folder that was opened, never in
// whatever its path leads to later (a folder swapped for a link meanwhile, say).
class OpenFolder {
public:
    explicit OpenFolder(int fd) : m_fd(fd) {}
    ~OpenFolder();
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

namespace FolderTree {
// Creates the folder and any missing folders above it; or why it cannot exist as a folder
// afterwards.
Expected<void> ensure(const QString &path);

// Makes a new folder at `path` (and any missing folders above it), never taking one that is
// already there: Taken when the name is in use; why not when it cannot be made.
enum class Made { Created, Taken };
Expected<Made> makeNew(const QString &path);

// The folder `name` right inside the folder held open as `parent` (shown as `parentPath` in the
// error), made when missing and opened from the parent's descriptor without following a link: a
// link, or anything but a folder, in its place is refused. When it cannot be had, the error's
// systemError is errno where there is one (EMFILE and ENFILE tell that descriptors ran out, not
// that the folder is wrong).
using Opened = Expected<std::shared_ptr<OpenFolder>>;
Opened openInside(const OpenFolder &parent, const QString &parentPath, const QString &name);
// The folder at `path` itself, held open (a link in its place is followed, as a path is).
Opened open(const QString &path);

// Deletes everything inside the folder at `path`, for good, and leaves the folder itself.
// Symbolic links are removed as links and never followed. A `path` that is itself a link, or
// not a folder, is left alone and reported. Answers the entries that could not be removed.
// A stop request ends it between two entries, with what is left still there. An entry right
// inside the folder for which `keep` (given its path) answers true is left as it is.
using Keep = std::function<bool(const QString &path)>;
QStringList clearContents(const QString &path, std::stop_token stop = {}, const Keep &keep = {});
// The same, and then the folder itself.
QStringList removeTree(const QString &path, std::stop_token stop = {});

// What lies below a folder, as removeTree would delete it: every entry that is not a folder
// counts as a file (a link as itself, never followed), and the bytes are those of regular files.
struct Measure {
    qint64 files = 0;
    qint64 bytes = 0;
};
Measure measure(const QString &path);
} // namespace FolderTree
