#include "catalogue/catalogue.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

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

std::shared_ptr<const CatalogueIndex> Catalogue::index() {
    std::lock_guard lock(m_mutex);
    const FileStamp now = stamp();
    if (m_index && now == m_indexStamp)
        return m_index;
    try {
        m_index = CatalogueIndex::build([this](const QString &table, const QStringList &columns,
                                               const JetTableReader::RowSink &sink,
                                               const std::function<void(size_t)> &onStart) {
#ifdef PELIX_CATALOGUE_IN_PROCESS
            // The ThreadSanitizer build checks our threads; it reads in-process rather than start
            // a reader process from the middle of a threaded test. Every other build keeps the
            // isolation below.
            JetTableReader::openFile(m_filePath)->readRows(table, columns, sink, onStart);
#else
            // libmdb reads in a child process: a damaged file that crashes it costs the child only.
            JetTableProcess::readRows(m_filePath, table, columns, sink, onStart);
#endif
        });
        m_indexStamp = now;
    } catch (const JetError &e) {
        m_index.reset();
        if (e.kind() == JetError::Kind::Damaged)
            throw JetError(e.kind(), QStringLiteral("数据库文件 %1 已损坏：%2").arg(m_filePath, e.message()));
        if (e.kind() == JetError::Kind::NoSuchTable || e.kind() == JetError::Kind::NoSuchColumn)
            throw JetError(e.kind(), QStringLiteral("数据库文件 %1 不可用：%2").arg(m_filePath, e.message()));
        throw;
    }
    return m_index;
}
