#include "platform/runlock.h"
#include "platform/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// One name for one run folder, however it is written: its canonical path while it exists.
QByteArray lockFileName(const QString &runFolder) {
    QString path = QFileInfo(runFolder).canonicalFilePath();
    if (path.isEmpty())
        path = QDir::cleanPath(QFileInfo(runFolder).absoluteFilePath());
    return QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(32) + ".lock";
}

bool lock(int fd) {
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &region) == 0;
}

// Whether `fd` is still the file at `path`: a holder letting go removes the file first, and a
// lock taken on a file no longer there is no lock at all.
bool stillThere(int fd, const QByteArray &path) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::stat(path.constData(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// What the holder wrote into the lock file open as `fd`, in the user's words.
QString holderSaid(int fd, qint64 *pid) {
    char said[64] = {};
    const ssize_t n = ::pread(fd, said, sizeof said - 1, 0);
    const QList<QByteArray> words = QByteArray(said, n > 0 ? int(n) : 0).trimmed().split(' ');
    *pid = words.value(0).toLongLong();
    if (*pid <= 0)
        return QStringLiteral("正在由另一个程序使用");
    return words.value(1) == "delete" ? QStringLiteral("正在由进程 %1 删除").arg(*pid)
                                      : QStringLiteral("正在由进程 %1 下载").arg(*pid);
}

const char *word(RunLock::Purpose purpose) {
    return purpose == RunLock::Purpose::Delete ? "delete" : "download";
}

} // namespace

QString RunLock::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/pelix/locks");
}

RunLock RunLock::take(const QString &runFolder, Purpose purpose, const QString &lockFolder) {
    RunLock l;
    auto failed = [&](int error) {
        l.m_refusal = QStringLiteral("无法锁定下载文件夹（%1）：%2").arg(lockFolder, systemErrorText(error));
        return std::move(l);
    };
    std::error_code made;
    std::filesystem::create_directories(QFile::encodeName(lockFolder).toStdString(), made);
    if (made)
        return failed(made.value());
    l.m_path = QFile::encodeName(lockFolder) + '/' + lockFileName(runFolder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(l.m_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return failed(errno);
        if (!lock(fd)) {
            const int error = errno;
            if (error != EAGAIN && error != EACCES) {
                ::close(fd);
                return failed(error);
            }
            l.m_heldElsewhere = true;
            l.m_refusal = holderSaid(fd, &l.m_holder);
            ::close(fd);
            return l;
        }
        if (!stillThere(fd, l.m_path)) {
            ::close(fd); // the holder before let go meanwhile: the file there now is the one
            continue;
        }
        const QByteArray said = QByteArray::number(qint64(::getpid())) + ' ' + word(purpose) + '\n';
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, said.constData(), size_t(said.size()), 0) != said.size()) {
            const int error = errno;
            ::unlink(l.m_path.constData());
            ::close(fd);
            return failed(error);
        }
        l.m_fd = fd;
        return l;
    }
    return failed(EAGAIN);
}

QString RunLock::heldBy(const QString &runFolder, const QString &lockFolder) {
    const QByteArray path = QFile::encodeName(lockFolder) + '/' + lockFileName(runFolder);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return QString();
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    QString said;
    qint64 pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK)
        said = holderSaid(fd, &pid);
    ::close(fd);
    return said;
}

RunLock::RunLock(RunLock &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)),
      m_heldElsewhere(other.m_heldElsewhere), m_holder(other.m_holder),
      m_refusal(std::move(other.m_refusal)) {}

RunLock &RunLock::operator=(RunLock &&other) noexcept {
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        m_heldElsewhere = other.m_heldElsewhere;
        m_holder = other.m_holder;
        m_refusal = std::move(other.m_refusal);
    }
    return *this;
}

RunLock::~RunLock() {
    release();
}

void RunLock::release() {
    if (m_fd < 0)
        return;
    // Removed while still held: whoever opened it meanwhile finds, once it has the lock, that it
    // is no longer the file of that name, and opens that one.
    ::unlink(m_path.constData());
    ::close(m_fd);
    m_fd = -1;
}
