#include "catalogue/catalogue.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "platform/cancelled.h"
#include "platform/jettable.h"
#include "platform/jettableprocess.h"

Catalogue::Catalogue(QString filePath) : m_filePath(std::move(filePath)) {}

QString Catalogue::defaultFilePath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data.mdb"));
}

Catalogue::FileStamp Catalogue::stamp() const {
    FileStamp s;
    struct stat st {};
    if (::stat(QFile::encodeName(m_filePath).constData(), &st) != 0)
        return s;
    s.exists = true;
    s.size = st.st_size;
    s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.inode = st.st_ino;
    s.device = st.st_dev;
    return s;
}

std::shared_ptr<const CatalogueIndex> Catalogue::index(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    if (!m_readingDone.wait(lock, stop, [this] { return !m_reading; }))
        throw Cancelled();
    const FileStamp now = stamp();
    if (m_index && now == m_indexStamp)
        return m_index;
    m_reading = true;
    lock.unlock();
    auto finish = [&](std::shared_ptr<const CatalogueIndex> index) {
        lock.lock();
        m_index = std::move(index);
        m_indexStamp = now;
        m_reading = false;
        m_readingDone.notify_all();
    };
    try {
        // libmdb reads in a process of its own: a damaged file that crashes it costs that process
        // only.
        auto index = CatalogueIndex::build(
            [&](const QString &table, const QStringList &columns, const JetTableReader::RowSink &sink,
                const std::function<void(size_t)> &onStart) {
                JetTableProcess::readRows(m_filePath, table, columns, sink, onStart, stop);
            },
            stop);
        finish(index);
        return index;
    } catch (const JetError &e) {
        finish(nullptr);
        if (e.kind() == JetError::Kind::Damaged)
            throw JetError(e.kind(), QStringLiteral("数据库文件 %1 已损坏：%2").arg(m_filePath, e.message()));
        if (e.kind() == JetError::Kind::NoSuchTable || e.kind() == JetError::Kind::NoSuchColumn)
            throw JetError(e.kind(), QStringLiteral("数据库文件 %1 不可用：%2").arg(m_filePath, e.message()));
        throw;
    } catch (...) {
        // Cancelled, or out of memory: the index that was there (if any) no longer matches the
        // file, and the next question reads it again.
        finish(nullptr);
        throw;
    }
}
