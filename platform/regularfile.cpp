#include "platform/regularfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

Expected<QByteArray> readRegularFile(const QString &path, qint64 maxBytes) {
    // Made only when it happens: thumbnails and the preview read every picture through here.
    const auto tooLarge = [maxBytes] {
        return Error{QStringLiteral("文件过大（超过 %1 MB）").arg(maxBytes >> 20), EFBIG};
    };
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return systemFailure(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error{QStringLiteral("不是普通文件")};
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
        return tooLarge();
    }
    QByteArray bytes;
    bytes.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return systemFailure(e);
        }
        if (n == 0)
            break;
        // It may have grown since fstat.
        if (bytes.size() + n > maxBytes) {
            ::close(fd);
            return tooLarge();
        }
        bytes.append(buffer, n);
    }
    ::close(fd);
    return bytes;
}
