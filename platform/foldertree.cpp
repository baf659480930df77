/*
 * Creates, opens, empties, removes and measures folders. Clearing and measuring share openFolder
 * and namesIn, then recurse from one open descriptor to the next, taking paths along only for
 * messages and the keep test. Clearing collects failures in a list and carries on with the next
 * entry; measuring drops them. The walks hold one descriptor open for each level they are deep.
 */
#include "platform/foldertree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <QFile>
#include <QFileInfo>

namespace fs = std::filesystem;

static fs::path toPath(const QString &path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

Expected<void> FolderTree::ensure(const QString &path) {
    std::error_code ec;
    fs::create_directories(toPath(path), ec);
    // What decides is whether a folder is there afterwards, so one that already existed passes; ec
    // only words the message.
    if (fs::is_directory(toPath(path)))
        return {};
    return Error{QStringLiteral("无法创建文件夹 %1：%2")
                     .arg(path, ec ? QString::fromLocal8Bit(ec.message().c_str())
                                   : QStringLiteral("路径已被一个文件占用")),
                 ec.value()};
}

OpenFolder::~OpenFolder() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// A link at the end of `path` is followed here, unlike in openInside. The OpenFolder owns the
// descriptor and closes it with its last holder.
FolderTree::Opened FolderTree::open(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, since building the message may change errno.
        const int e = errno;
        return Error{QStringLiteral("无法打开文件夹 %1：%2").arg(path, systemErrorText(e)), e};
    }
    return std::make_shared<OpenFolder>(fd);
}

// Works relative to the parent's descriptor, so the folder is made in the one that was opened even
// if its path has since come to mean another; parentPath serves the messages only.
FolderTree::Opened FolderTree::openInside(const OpenFolder &parent, const QString &parentPath,
                                          const QString &name) {
    const QString path = parentPath + QLatin1Char('/') + name;
    auto failed = [&](const QString &reason, int e = 0) -> Opened {
        return Error{QStringLiteral("无法创建文件夹 %1：%2").arg(path, reason), e};
    };
    const QByteArray encoded = QFile::encodeName(name);
    // Limits `name` to a single component, so that it cannot lead out of the parent.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == u"." || name == u"..")
        return failed(QStringLiteral("不是一个文件夹名"));
    // EEXIST is no failure yet: the name may be a folder from before, and the open below finds out
    // whether it is.
    if (::mkdirat(parent.fd(), encoded.constData(), 0777) != 0 && errno != EEXIST) {
        const int e = errno;
        return failed(systemErrorText(e), e);
    }
    const int fd =
        ::openat(parent.fd(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return failed(e == ELOOP || e == ENOTDIR ? QStringLiteral("已被链接或文件占用，不写入")
                                                 : systemErrorText(e),
                      e);
    }
    return std::make_shared<OpenFolder>(fd);
}

Expected<FolderTree::Made> FolderTree::makeNew(const QString &path) {
    auto failed = [&](const QString &reason, int e) {
        return Error{QStringLiteral("无法创建文件夹 %1：%2").arg(path, reason), e};
    };
    std::error_code ec;
    fs::create_directories(toPath(QFileInfo(path).absolutePath()), ec);
    if (ec)
        return failed(QString::fromLocal8Bit(ec.message().c_str()), ec.value());
    // mkdir tests and creates in one step, so of two callers racing for the same path only one
    // gets Created. Taken covers a file or link at the name as well as a folder.
    if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0)
        return Made::Created;
    const int e = errno;
    if (e == EEXIST)
        return Made::Taken;
    return failed(systemErrorText(e), e);
}

namespace {

QString describe(const QString &path, int error) {
    return QStringLiteral("%1（%2）").arg(path, systemErrorText(error));
}

// Removes everything inside the folder open as `dirFd`, shown to the user as `shown`. Every step
// goes through the open descriptor of the folder it is in, never through a path: a folder that
// is swapped for a link to somewhere else in the middle is opened with O_NOFOLLOW, which refuses
// the link, and the link itself is then removed as a file.
// The names in the folder open as `dirFd`, without "." and "..".
std::vector<QByteArray> namesIn(int dirFd, const QString &shown, QStringList &failures) {
    std::vector<QByteArray> names;
    // closedir closes the descriptor it was given, so it gets a duplicate and dirFd stays usable.
    // The two share one read position: a second listing through the same dirFd would start where
    // this one ended.
    const int listFd = ::dup(dirFd);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        failures << describe(shown, errno);
        if (listFd >= 0)
            ::close(listFd);
        return names;
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call. Names read before an error are still returned.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0)
        failures << describe(shown, errno);
    ::closedir(dir);
    return names;
}

void clearOpenFolder(int dirFd, const QString &shown, QStringList &failures, const std::stop_token &stop,
                     const FolderTree::Keep &keep = {}) {
    for (const QByteArray &name : namesIn(dirFd, shown, failures)) {
        // Looked at before each entry, so a stop leaves the remaining entries in place and adds no
        // failure.
        if (stop.stop_requested())
            return;
        const QString path = shown + QLatin1Char('/') + QFile::decodeName(name);
        // A kept folder is left whole, as the walk never enters it.
        if (keep && keep(path))
            continue;
        // Unlinking is tried first, which takes files and links without asking what they are. An
        // entry that is already gone counts as removed.
        if (::unlinkat(dirFd, name.constData(), 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            failures << describe(path, errno);
            continue;
        }
        // A folder (unlink refuses those with EISDIR, or EPERM on some systems).
        const int childFd =
            ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd < 0) {
            const int openError = errno;
            // EPERM can also come from a file that may not be deleted: the open then gives
            // ENOTDIR, and the second unlink reports the real reason.
            if (openError != ELOOP && openError != ENOTDIR) {
                failures << describe(path, openError);
                continue;
            }
            // Not a folder after all, or swapped for a link since: remove that, never follow it.
            if (::unlinkat(dirFd, name.constData(), 0) != 0 && errno != ENOENT)
                failures << describe(path, errno);
            continue;
        }
        const qsizetype before = failures.size();
        // `keep` is not passed on, so it is asked only about the entries of the topmost folder.
        clearOpenFolder(childFd, path, failures, stop);
        ::close(childFd);
        // After a stop the child may still hold entries, and removing it would report a false
        // ENOTEMPTY.
        if (stop.stop_requested())
            return;
        if (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            // A folder whose contents failed is reported through them, not once more itself.
            if (!(failures.size() > before && errno == ENOTEMPTY))
                failures << describe(path, errno);
        }
    }
}

// Adds to `measure` what lies below dirFd. Folders are not counted themselves, and links count as
// files without bytes: a 100-byte file, a link and a subfolder with a 50-byte file add 3 files and
// 150 bytes. Whatever cannot be read is left out.
void measureOpenFolder(int dirFd, FolderTree::Measure &measure) {
    QStringList ignored;
    for (const QByteArray &name : namesIn(dirFd, QString(), ignored)) {
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            ++measure.files;
            if (S_ISREG(st.st_mode))
                measure.bytes += st.st_size;
            continue;
        }
        const int childFd =
            ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0) {
            measureOpenFolder(childFd, measure);
            ::close(childFd);
        }
    }
}

// The folder at `path` opened for the walks above, never through a link; -1, with the reason in
// `failures`, when it cannot be (nothing is said when it does not exist).
int openFolder(const QString &path, QStringList &failures) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        if (errno == ELOOP || errno == ENOTDIR)
            failures << QStringLiteral("%1（不是文件夹，未删除）").arg(path);
        else
            failures << describe(path, errno);
    }
    return fd;
}

QStringList clearFolder(const QString &path, const std::stop_token &stop, bool andItself,
                        const FolderTree::Keep &keep = {}) {
    QStringList failures;
    const int fd = openFolder(path, failures);
    // A missing folder ends here with an empty list, so clearing or removing it counts as done.
    if (fd < 0)
        return failures;
    clearOpenFolder(fd, path, failures, stop, keep);
    ::close(fd);
    // The folder itself goes only after a complete, faultless clearing. A stop alone leaves the
    // list empty, so an empty list does not prove that everything is gone.
    if (andItself && !stop.stop_requested() && failures.isEmpty() &&
        ::rmdir(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        failures << describe(path, errno);
    return failures;
}

} // namespace

QStringList FolderTree::clearContents(const QString &path, std::stop_token stop, const Keep &keep) {
    return clearFolder(path, stop, false, keep);
}

QStringList FolderTree::removeTree(const QString &path, std::stop_token stop) {
    return clearFolder(path, stop, true);
}

FolderTree::Measure FolderTree::measure(const QString &path) {
    Measure measure;
    QStringList ignored;
    const int fd = openFolder(path, ignored);
    // A folder that cannot be opened gives the same answer as an empty one.
    if (fd >= 0) {
        measureOpenFolder(fd, measure);
        ::close(fd);
    }
    return measure;
}
