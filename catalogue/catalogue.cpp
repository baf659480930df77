/*
 * Serves an in-memory index of the first file found among the places, and reads that file again
 * only when a fresh stamp differs from the one kept with the last index. index() checks and
 * updates the shared state under m_mutex but lets go of it while reading; m_reading marks that
 * span and m_readingDone wakes the callers waiting for it. Once m_reading is set, every way out
 * has to pass through finish(), or those callers would go on waiting.
 */
#include "catalogue/catalogue.h"

#include <sys/stat.h>

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "platform/cancelled.h"
#include "platform/jettable.h"
#include "platform/jettableprocess.h"

Catalogue::Catalogue(QString filePath) : m_places{std::move(filePath)} {}

Catalogue::Catalogue(QStringList places) : m_places(std::move(places)) {
    Q_ASSERT(!m_places.isEmpty());
}

QString Catalogue::defaultFilePath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data.mdb"));
}

QString Catalogue::userFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/pelix/data.mdb");
}

QString Catalogue::filePath() const {
    return stamp().path;
}

// Looks at the disk on each call. When no place can be stat'ed, the result names the first place
// with exists false and zeros elsewhere, so m_places must not be empty.
Catalogue::FileStamp Catalogue::stamp() const {
    FileStamp s;
    s.path = m_places.first();
    struct stat st {};
    auto found = std::find_if(m_places.begin(), m_places.end(), [&st](const QString &place) {
        return ::stat(QFile::encodeName(place).constData(), &st) == 0;
    });
    if (found == m_places.end())
        return s;
    s.path = *found;
    s.exists = true;
    s.size = st.st_size;
    s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Change time, inode and device tell a replaced file apart even when its size and modification
    // time are the same.
    s.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.inode = st.st_ino;
    s.device = st.st_dev;
    return s;
}

int Catalogue::waitingForReading() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

std::shared_ptr<const CatalogueIndex> Catalogue::index(std::stop_token stop) const {
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    // False means that stop was requested while another thread was still reading. A stop requested
    // with no reading under way does not throw here.
    const bool free = m_readingDone.wait(lock, stop, [this] { return !m_reading; });
    --m_waiting;
    if (!free)
        throw Cancelled();
    // Taken before the reading: if the file changes meanwhile, the index is kept with the older
    // stamp and the next call reads again.
    const FileStamp now = stamp();
    if (m_index && now == m_indexStamp)
        return m_index;
    if (!now.exists && m_places.size() > 1) {
        QStringList shown;
        for (const QString &place : m_places)
            shown << QDir::toNativeSeparators(place);
        m_index = nullptr;
        throw JetError(JetError::Kind::CannotOpen,
                       QStringLiteral("找不到数据库文件：%1 都不存在（放在其中任一处即可）")
                           .arg(shown.join(QStringLiteral(" 和 "))));
    }
    const QString &path = now.path;
    m_reading = true;
    lock.unlock();
    auto finish = [&](std::shared_ptr<const CatalogueIndex> index) {
        // Taken again here and then held until index() returns or throws.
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
                JetTableProcess::readRows(path, table, columns, sink, onStart, stop);
            },
            stop);
        finish(index);
        return index;
    } catch (const JetError &e) {
        // A null index fails the cache test above whatever stamp is kept with it, so the next call
        // tries again.
        finish(nullptr);
        if (e.kind() == JetError::Kind::Damaged)
            throw JetError(e.kind(), QStringLiteral("数据库文件 %1 已损坏：%2").arg(path, e.message()));
        if (e.kind() == JetError::Kind::NoSuchTable || e.kind() == JetError::Kind::NoSuchColumn)
            throw JetError(e.kind(), QStringLiteral("数据库文件 %1 不可用：%2").arg(path, e.message()));
        throw;
    } catch (...) {
        // Cancelled, or out of memory: the index that was there (if any) no longer matches the
        // file, and the next question reads it again.
        finish(nullptr);
        throw;
    }
}
