#include "platform/foldertree.h"

#include <filesystem>

#include <QFile>

namespace fs = std::filesystem;

static fs::path toPath(const QString &path) {
    return fs::path(QFile::encodeName(path).toStdString());
}
static QString fromPath(const fs::path &path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

bool FolderTree::ensure(const QString &path, QString *error) {
    std::error_code ec;
    fs::create_directories(toPath(path), ec);
    if (fs::is_directory(toPath(path)))
        return true;
    if (error)
        *error = QStringLiteral("无法创建文件夹 %1：%2")
                     .arg(path, QString::fromLocal8Bit(ec ? ec.message().c_str() : "路径已被一个文件占用"));
    return false;
}

static void removeTree(const fs::path &entry, QStringList &failures) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (!ec && fs::is_directory(status)) {
        fs::directory_iterator it(entry, ec), end;
        if (ec) {
            failures << QStringLiteral("%1（%2）")
                            .arg(fromPath(entry), QString::fromLocal8Bit(ec.message().c_str()));
            return;
        }
        for (; it != end; it.increment(ec)) {
            removeTree(it->path(), failures);
            if (ec)
                break;
        }
    }
    if (!fs::remove(entry, ec) || ec) {
        // A folder whose contents failed is reported through them, not once more itself.
        if (ec && !(fs::is_directory(status) && ec == std::errc::directory_not_empty))
            failures << QStringLiteral("%1（%2）")
                            .arg(fromPath(entry), QString::fromLocal8Bit(ec.message().c_str()));
    }
}

QStringList FolderTree::clearContents(const QString &path) {
    QStringList failures;
    const fs::path root = toPath(path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root, ec);
    if (ec || !fs::exists(status))
        return failures;
    if (fs::is_symlink(status) || !fs::is_directory(status)) {
        failures << QStringLiteral("%1（不是文件夹，未删除）").arg(path);
        return failures;
    }
    fs::directory_iterator it(root, ec), end;
    if (ec) {
        failures << QStringLiteral("%1（%2）").arg(path, QString::fromLocal8Bit(ec.message().c_str()));
        return failures;
    }
    std::vector<fs::path> entries;
    for (; it != end; it.increment(ec)) {
        entries.push_back(it->path());
        if (ec)
            break;
    }
    for (const fs::path &entry : entries)
        removeTree(entry, failures);
    return failures;
}
