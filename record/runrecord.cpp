#include "record/runrecord.h"

#include <atomic>
#include <mutex>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QVariant>

#include "platform/processidentity.h"
#include "record/cachelayout.h"
#include "record/recordschema.h"
#include "record/sqlitestatement.h"

namespace {

// In UTC: nothing to convert, so workers never reach the C library's time-zone state.
QString now() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QDateTime timeOf(const QVariant &value) {
    QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (time.isValid())
        time.setTimeSpec(Qt::UTC);
    return time;
}

QString wordOf(RunState state) {
    return runStateWord(state).toString();
}

} // namespace

// A picture's address, its address as the catalogue has it, and its file, from pictures p joined
// with its gallery g and its address's prefix u.
static const QString kUrl = QStringLiteral("(u.prefix || p.url_rest)");
static const QString kSourceUrl = QStringLiteral("coalesce(p.source_url, u.prefix || p.url_rest)");
static const QString kFile =
    QStringLiteral("coalesce(p.file, g.folder || '/' || (p.position + 1) || '.jpg')");

QString RunRecord::defaultFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/pelix/runs.sqlite");
}

static void fail(const QString &what, const QSqlError &error) {
    throw RecordError(QStringLiteral("下载记录%1失败：%2").arg(what, error.text()));
}

static QSqlQuery run(QSqlDatabase db, const QString &statement, const QVariantList &values = {}) {
    QSqlQuery q(db);
    if (!q.prepare(statement))
        fail(QStringLiteral("准备"), q.lastError());
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        fail(QStringLiteral("读写（%1）").arg(statement.section(QLatin1Char(' '), 0, 2)), q.lastError());
    return q;
}

namespace {

// Qt keeps its list of connections behind a QReadWriteLock. Once two threads meet on it, that lock
// hands its waiting state from thread to thread through a free list inside Qt, which
// ThreadSanitizer takes for a mutex unlocked by the wrong thread. Records open and close
// connections on many threads at once; taken one at a time, through this lock, Qt's lock is never
// contended and never leaves its lock-free path.
std::mutex &connectionsLock() {
    static std::mutex lock;
    return lock;
}

QSqlDatabase addConnection(const QString &name) {
    const std::lock_guard guard(connectionsLock());
    return QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
}

QSqlDatabase connection(const QString &name) {
    const std::lock_guard guard(connectionsLock());
    return QSqlDatabase::database(name, false);
}

void removeConnection(const QString &name) {
    const std::lock_guard guard(connectionsLock());
    QSqlDatabase::removeDatabase(name);
}

} // namespace

RunRecord::RunRecord(const QString &file, Access access) {
    static std::atomic<quint64> connections{0};
    m_connection = QStringLiteral("pelix-record-%1").arg(++connections);
    if (access == ReadOnly) {
        if (openForReading(file))
            return;
        // An older record: brought forward first, when it may be; never read half done.
        try {
            openForWriting(file);
        } catch (const RecordError &e) {
            throw RecordError(
                QStringLiteral("下载记录 %1 是较早的格式，要先升级才能读取，但升级没有完成（未作改动）：%2")
                    .arg(file, e.message()));
        }
        return;
    }
    openForWriting(file);
}

namespace {

int userVersion(QSqlDatabase db) {
    // Read and let go at once: a statement left open holds a read transaction, and SQLite will
    // not wait for a write lock it could then deadlock on.
    QSqlQuery version = run(db, QStringLiteral("PRAGMA user_version"));
    return version.next() ? version.value(0).toInt() : 0;
}

void refuseNewer(const QString &file, int found) {
    if (found > kSchemaVersion)
        throw RecordError(
            QStringLiteral("下载记录 %1 来自更新版本的程序（格式 %2，本程序认识到 %3），未作改动")
                .arg(file, QString::number(found), QString::number(kSchemaVersion)));
}

} // namespace

// Opened read-only: nothing is written, not even the journal's mode, so a record the user may
// only read can be read. True when it is at this program's version; an older one is let go.
bool RunRecord::openForReading(const QString &file) {
    Expected<int> found = readOnlyVersion(file, false);
    // Write-ahead logging needs its shared-memory file beside the record, which a reader who may
    // not write the folder cannot make. With no log left to read (no program writes the record
    // now), the file alone is the whole record, and is read as a file that does not change.
    if (!found && !QFileInfo::exists(file + QStringLiteral("-wal")))
        found = readOnlyVersion(file, true);
    if (!found)
        throw RecordError(QStringLiteral("无法读取下载记录 %1：%2").arg(file, found.error().message));
    if (*found == kSchemaVersion)
        return true;
    connection(m_connection).close();
    removeConnection(m_connection);
    refuseNewer(file, *found);
    return false;
}

// The version of the record, read through a read-only connection that stays open; or why it
// cannot be read.
Expected<int> RunRecord::readOnlyVersion(const QString &file, bool unchanging) {
    QSqlDatabase db = addConnection(m_connection);
    if (unchanging) {
        db.setDatabaseName(QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded) +
                           QStringLiteral("?immutable=1"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
    } else {
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=10000"));
    }
    Error why;
    if (db.open()) {
        try {
            return userVersion(db);
        } catch (const RecordError &e) {
            why.message = e.message();
        }
    } else {
        why.message = db.lastError().text();
    }
    db.close();
    db = QSqlDatabase();
    removeConnection(m_connection);
    return why;
}

void RunRecord::openForWriting(const QString &file) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSqlDatabase db = addConnection(m_connection);
    db.setDatabaseName(file);
    // Another program may be writing; it is waited for rather than taken for an error.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open())
        throw RecordError(QStringLiteral("无法打开下载记录 %1：%2").arg(file, db.lastError().text()));
    try {
        run(db, QStringLiteral("PRAGMA busy_timeout=10000"));
        // A record from a newer program is refused before anything, its journal mode included, is
        // changed.
        const int found = userVersion(db);
        refuseNewer(file, found);
        // Turning a new file to write-ahead logging takes it whole for a moment, and SQLite does
        // not wait for that: a program opening it at the same moment tries again.
        for (int attempt = 0;; ++attempt) {
            try {
                run(db, QStringLiteral("PRAGMA journal_mode=WAL"));
                break;
            } catch (const RecordError &) {
                if (attempt == 100)
                    throw;
                QThread::msleep(20);
            }
        }
        run(db, QStringLiteral("PRAGMA synchronous=NORMAL"));
        if (found < kSchemaVersion)
            writeTransaction([](QSqlDatabase &tx) {
                // Read again inside the write lock: another program may have brought it forward.
                int version = 0;
                {
                    QSqlQuery q = run(tx, QStringLiteral("PRAGMA user_version"));
                    version = q.next() ? q.value(0).toInt() : 0;
                }
                for (const SchemaStep &step : schemaSteps()) {
                    if (step.version <= version)
                        continue;
                    for (const char *statement : step.statements)
                        run(tx, QString::fromLatin1(statement));
                    if (step.convert)
                        step.convert(tx);
                    run(tx, QStringLiteral("PRAGMA user_version=%1").arg(step.version));
                }
            });
    } catch (...) {
        db.close();
        db = QSqlDatabase();
        removeConnection(m_connection);
        throw;
    }
}

RunRecord::~RunRecord() {
    m_savedCopies.reset();
    m_addGallery.reset();
    m_addPicture.reset();
    m_endPicture.reset();
    m_flagPicture.reset();
    {
        QSqlDatabase db = connection(m_connection);
        db.close();
    }
    removeConnection(m_connection);
}

void RunRecord::writeTransaction(const std::function<void(QSqlDatabase &)> &write) {
    QSqlDatabase db = connection(m_connection);
    // Immediate: the write lock is waited for now, never asked for in the middle, where another
    // writer's commit would make SQLite give up instead of waiting.
    run(db, QStringLiteral("BEGIN IMMEDIATE"));
    try {
        write(db);
        run(db, QStringLiteral("COMMIT"));
    } catch (...) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

qint64 RunRecord::addRun(const QString &folder, const QString &workingDirectory) {
    qint64 id = 0;
    writeTransaction([&](QSqlDatabase &db) {
        // A folder recorded before and since deleted by hand may come back under the same name.
        run(db, QStringLiteral("DELETE FROM pictures WHERE run IN (SELECT id FROM runs WHERE folder = ?)"),
            {folder});
        run(db, QStringLiteral("DELETE FROM galleries WHERE run IN (SELECT id FROM runs WHERE folder = ?)"),
            {folder});
        run(db, QStringLiteral("DELETE FROM runs WHERE folder = ?"), {folder});
        id = run(db,
                 QStringLiteral("INSERT INTO runs(folder, working_directory, started, state, owner) "
                                "VALUES(?, ?, ?, ?, ?)"),
                 {folder, workingDirectory, now(), wordOf(RunState::Running), ProcessIdentity::current()})
                 .lastInsertId()
                 .toLongLong();
    });
    return id;
}

void RunRecord::resumeRun(qint64 id) {
    run(connection(m_connection),
        QStringLiteral("UPDATE runs SET state = ?, finished = NULL, owner = ? WHERE id = ?"),
        {wordOf(RunState::Running), ProcessIdentity::current(), id});
}

void RunRecord::addGalleries(qint64 id, int firstSeq, const std::vector<PlannedGallery> &galleries) {
    if (galleries.empty())
        return;
    writeTransaction([&](QSqlDatabase &db) {
        if (!m_addGallery) {
            m_addGallery = std::make_unique<SqliteStatement>(
                db,
                "INSERT INTO galleries(run, seq, title, folder, pictures, number) VALUES(?, ?, ?, ?, ?, ?)");
            m_addPicture = std::make_unique<SqliteStatement>(
                db, "INSERT INTO pictures(run, gallery, position, url_prefix, url_rest, source_url, file, "
                    "url_hash, state) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0)");
        }
        SqliteStatement &gallery = *m_addGallery, &picture = *m_addPicture;
        int seq = firstSeq;
        for (const PlannedGallery &g : galleries) {
            gallery.bind(id).bind(seq).bind(g.title).bind(g.folder).bind(g.pictures);
            (g.number > 0 ? gallery.bind(g.number) : gallery.bindNull()).execute();
            const QString usualFile = g.folder + QLatin1Char('/');
            for (const PlannedPicture &p : g.toFetch) {
                const qsizetype prefix = urlPrefixLength(p.url);
                picture.bind(id).bind(seq).bind(p.position).bind(prefixOf(db, p.url.left(prefix)));
                picture.bindLatin1(p.url.mid(prefix));
                // The address as the catalogue has it, only where it is not the one fetched.
                if (p.sourceUrl.size() == p.url.size() && p.sourceUrl == QLatin1String(p.url))
                    picture.bindNull();
                else
                    picture.bind(p.sourceUrl);
                const bool usual = p.file.size() > usualFile.size() && p.file.startsWith(usualFile) &&
                                   QStringView(p.file).mid(usualFile.size()) == pictureFileName(p.position);
                (usual ? picture.bindNull() : picture.bind(p.file)).bind(urlHash(p.url)).execute();
            }
            ++seq;
        }
    });
}

qint64 RunRecord::prefixOf(QSqlDatabase &db, const QByteArray &prefix) {
    const std::string key = prefix.toStdString();
    if (const auto known = m_prefixes.find(key); known != m_prefixes.end())
        return known->second;
    const QString text = prefix.isEmpty() ? QStringLiteral("") : QString::fromLatin1(prefix);
    run(db, QStringLiteral("INSERT OR IGNORE INTO url_prefixes(prefix) VALUES(?)"), {text});
    QSqlQuery q = run(db, QStringLiteral("SELECT id FROM url_prefixes WHERE prefix = ?"), {text});
    if (!q.next())
        throw RecordError(QStringLiteral("下载记录读写失败：找不到地址前缀"));
    return m_prefixes[key] = q.value(0).toLongLong();
}

void RunRecord::pictureSaved(qint64 run, int gallery, int position, qint64 bytes, const QByteArray &sha256,
                             bool reused, const std::optional<FileStamp> &stamp) {
    m_pending.push_back({run, gallery, position, true, bytes, {}, sha256, reused, stamp});
}

void RunRecord::pictureFailed(qint64 run, int gallery, int position, const PictureFailure &failure) {
    m_pending.push_back({run, gallery, position, false, 0, failure, QByteArray(), false, std::nullopt});
}

void RunRecord::pictureSuspected(qint64 run, int gallery, int position) {
    m_suspected.push_back({run, gallery, position});
}

static QSqlQuery prepared(QSqlDatabase &db, const QString &statement) {
    QSqlQuery q(db);
    if (!q.prepare(statement))
        fail(QStringLiteral("准备"), q.lastError());
    return q;
}

static void execute(QSqlQuery &q) {
    if (!q.exec())
        fail(QStringLiteral("写入"), q.lastError());
}

void RunRecord::flush() {
    if (m_pending.empty() && m_suspected.empty())
        return;
    writeTransaction([&](QSqlDatabase &db) {
        if (!m_endPicture) {
            m_endPicture = std::make_unique<SqliteStatement>(
                db, "UPDATE pictures SET state = ?, failure = ?, failure_number = ?, failure_detail = ?, "
                    "bytes = ?, sha256 = ?, reused = ?, placeholder = 0, mtime_ns = ?, inode = ?, "
                    "ctime_after_mtime_ns = ? WHERE run = ? AND gallery = ? AND position = ?");
            m_flagPicture = std::make_unique<SqliteStatement>(
                db, "UPDATE pictures SET placeholder = 1 WHERE run = ? AND gallery = ? AND position = ?");
        }
        SqliteStatement &q = *m_endPicture;
        for (const Ending &e : m_pending) {
            q.bind(int(e.saved ? PictureStatus::Saved : PictureStatus::Failed));
            (e.saved ? q.bindNull() : q.bind(int(e.failure.code)));
            (e.failure.number != 0 ? q.bind(e.failure.number) : q.bindNull());
            (e.failure.detail.isEmpty() ? q.bindNull() : q.bind(e.failure.detail));
            (e.saved ? q.bind(e.bytes) : q.bindNull());
            (e.sha256.isEmpty() ? q.bindNull() : q.bindBlob(QByteArray::fromHex(e.sha256)));
            q.bind(e.reused ? 1 : 0);
            if (e.stamp)
                q.bind(e.stamp->modifiedNs)
                    .bind(qint64(e.stamp->inode))
                    .bind(e.stamp->changedNs - e.stamp->modifiedNs);
            else
                q.bindNull().bindNull().bindNull();
            q.bind(e.run).bind(e.gallery).bind(e.position).execute();
        }
        // After the endings: a picture flagged with the one that made it suspect may be in the
        // same batch.
        for (const Place &p : m_suspected)
            m_flagPicture->bind(p.run).bind(p.gallery).bind(p.position).execute();
    });
    m_pending.clear();
    m_suspected.clear();
}

void RunRecord::finishRun(qint64 id, RunEnding ending) {
    flush();
    run(connection(m_connection),
        QStringLiteral("UPDATE runs SET finished = ?, state = CASE WHEN EXISTS(SELECT 1 FROM pictures "
                       "WHERE run = ? AND state <> ?) THEN ? ELSE ? END WHERE id = ?"),
        {now(), id, int(PictureStatus::Saved), wordOf(unsavedStateOf(ending)), wordOf(RunState::Done), id});
}

std::optional<qint64> RunRecord::runInFolder(const QString &folder) {
    QSqlQuery q = run(connection(m_connection), QStringLiteral("SELECT id FROM runs WHERE folder = ?"),
                      {QDir::cleanPath(QFileInfo(folder).absoluteFilePath())});
    if (q.next())
        return q.value(0).toLongLong();
    return std::nullopt;
}

std::optional<qint64> RunRecord::lastRunWithTitle(const QString &title) {
    QSqlQuery q = run(connection(m_connection),
                      QStringLiteral("SELECT MAX(run) FROM galleries WHERE title = ?"), {title});
    if (q.next() && !q.value(0).isNull())
        return q.value(0).toLongLong();
    return std::nullopt;
}

QString RunRecord::folderOfRun(qint64 id) {
    QSqlQuery q = run(connection(m_connection), QStringLiteral("SELECT folder FROM runs WHERE id = ?"), {id});
    return q.next() ? q.value(0).toString() : QString();
}

std::vector<RunRecord::Unsaved> RunRecord::unsaved(qint64 id, const std::optional<QString> &title) {
    QSqlDatabase db = connection(m_connection);
    QString statement =
        QStringLiteral("SELECT g.seq, g.title, g.folder, g.pictures, p.position, %1, %2, %3, g.number "
                       "FROM galleries g JOIN pictures p ON p.run = g.run AND p.gallery = g.seq "
                       "JOIN url_prefixes u ON u.id = p.url_prefix "
                       "WHERE g.run = ? AND (p.state <> 1 OR p.placeholder = 1)")
            .arg(kUrl, kSourceUrl, kFile);
    QVariantList values{id};
    if (title) {
        statement += QStringLiteral(" AND g.title = ?");
        values << *title;
    }
    statement += QStringLiteral(" ORDER BY g.seq, p.position");
    QSqlQuery q = run(db, statement, values);
    std::vector<Unsaved> out;
    while (q.next()) {
        const int seq = q.value(0).toInt();
        if (out.empty() || out.back().gallery != seq) {
            Unsaved u;
            u.run = id;
            u.gallery = seq;
            u.plan.title = q.value(1).toString();
            u.plan.folder = q.value(2).toString();
            u.plan.pictures = q.value(3).toInt();
            u.plan.number = q.value(8).isNull() ? seq + 1 : q.value(8).toInt();
            out.push_back(std::move(u));
        }
        PlannedPicture p;
        p.position = q.value(4).toInt();
        p.url = q.value(5).toString().toLatin1();
        p.sourceUrl = q.value(6).toString();
        p.file = q.value(7).toString();
        out.back().plan.toFetch.push_back(std::move(p));
    }
    return out;
}

// The columns readPictures() takes, in its order, from pictures p joined with its gallery g and its
// address's prefix u.
static const QString kPictureColumns =
    QStringLiteral("p.position, %1, %2, p.state, p.failure, p.gallery, p.bytes, p.sha256, p.placeholder, "
                   "p.failure_number, p.failure_detail")
        .arg(kFile, kSourceUrl);
static const QString kPictureJoins = QStringLiteral("JOIN galleries g ON g.run = p.run AND g.seq = p.gallery "
                                                    "JOIN url_prefixes u ON u.id = p.url_prefix");

// A digest as the record keeps it (32 bytes; hex text in records written before), in hex.
static QByteArray digestOf(const QVariant &value) {
    if (value.isNull())
        return {};
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray().toHex();
    return value.toString().toLatin1();
}

static std::vector<RunRecord::PictureState> readPictures(QSqlQuery &q) {
    using PictureState = RunRecord::PictureState;
    std::vector<PictureState> out;
    while (q.next()) {
        PictureState p;
        p.position = q.value(0).toInt();
        p.file = q.value(1).toString();
        p.url = q.value(2).toString();
        p.state = pictureStatusOfCode(q.value(3).toInt()).value_or(PictureStatus::Pending);
        if (!q.value(4).isNull())
            p.failure = {FailureCode(q.value(4).toInt()), q.value(9).toLongLong(), q.value(10).toString()};
        p.gallery = q.value(5).toInt();
        p.bytes = q.value(6).isNull() ? -1 : q.value(6).toLongLong();
        p.sha256 = digestOf(q.value(7));
        p.suspect = p.state == PictureState::Saved && q.value(8).toInt() != 0;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<RunRecord::PictureState> RunRecord::picturesOf(qint64 id, const QString &title) {
    QSqlQuery q = run(connection(m_connection),
                      QStringLiteral("SELECT %1 FROM pictures p %2 "
                                     "WHERE g.run = ? AND g.title = ? ORDER BY p.position")
                          .arg(kPictureColumns, kPictureJoins),
                      {id, title});
    return readPictures(q);
}

std::vector<RunRecord::PictureState> RunRecord::picturesOfRun(qint64 id) {
    QSqlQuery q =
        run(connection(m_connection),
            QStringLiteral("SELECT %1 FROM pictures p %2 WHERE p.run = ? ORDER BY p.gallery, p.position")
                .arg(kPictureColumns, kPictureJoins),
            {id});
    return readPictures(q);
}

QString RunRecord::sourceUrlOf(qint64 id, int gallery, int position) {
    QSqlQuery q = run(connection(m_connection),
                      QStringLiteral("SELECT %1 FROM pictures p JOIN url_prefixes u ON u.id = p.url_prefix "
                                     "WHERE p.run = ? AND p.gallery = ? AND p.position = ?")
                          .arg(kSourceUrl),
                      {id, gallery, position});
    return q.next() ? q.value(0).toString() : QString();
}

std::vector<RunRecord::SavedCopy> RunRecord::savedCopies(const QByteArray &url) {
    // Asked once per picture of a reusing run: prepared once.
    if (!m_savedCopies) {
        QSqlDatabase db = connection(m_connection);
        m_savedCopies = std::make_unique<SqliteStatement>(
            db,
            QStringLiteral("SELECT %1, p.bytes, p.sha256, p.mtime_ns, p.inode, p.ctime_after_mtime_ns "
                           "FROM pictures p %2 WHERE p.url_hash = ? AND p.state = 1 AND p.placeholder = 0 "
                           "AND %3 = ? ORDER BY p.run DESC LIMIT 8")
                .arg(kFile, kPictureJoins, kUrl)
                .toUtf8()
                .constData());
    }
    SqliteStatement &q = *m_savedCopies;
    q.bind(urlHash(url)).bindLatin1(url);
    std::vector<SavedCopy> out;
    // Read to its end, which lets go of the read at once: a statement left open would hold the
    // connection's snapshot.
    while (q.next()) {
        // A digest as the record keeps it (32 bytes; hex text in records written before), in hex.
        const QByteArray digest = q.isNull(2) ? QByteArray() : q.isText(2) ? q.blob(2) : q.blob(2).toHex();
        SavedCopy copy{q.text(0), q.integer(1), digest, std::nullopt};
        if (!q.isNull(3) && !q.isNull(4) && !q.isNull(5))
            copy.stamp =
                FileStamp{copy.bytes, q.integer(3), quint64(q.integer(4)), q.integer(3) + q.integer(5)};
        out.push_back(std::move(copy));
    }
    return out;
}

std::vector<RunRecord::RunOverview> RunRecord::runs() {
    QSqlQuery q = run(
        connection(m_connection),
        QStringLiteral("SELECT r.id, r.folder, r.started, r.finished, r.state, r.owner, "
                       "(SELECT COUNT(*) FROM galleries g WHERE g.run = r.id), "
                       "p.pictures, p.saved, p.failed, p.reused, p.suspect FROM runs r LEFT JOIN ("
                       "SELECT run, COUNT(*) AS pictures, SUM(state = 1) AS saved, SUM(state = 2) AS failed, "
                       "SUM(reused) AS reused, SUM(placeholder) AS suspect FROM pictures GROUP BY run) p "
                       "ON p.run = r.id "
                       "ORDER BY r.started DESC, r.id DESC"));
    std::vector<RunOverview> out;
    while (q.next()) {
        RunOverview r;
        r.id = q.value(0).toLongLong();
        r.folder = q.value(1).toString();
        r.started = timeOf(q.value(2));
        r.finished = timeOf(q.value(3));
        // A run still "running" in the record whose program is gone was killed.
        const std::optional<RunState> state = runStateOfWord(q.value(4).toString());
        r.state = state && *state != RunState::Running                ? *state
                  : ProcessIdentity::isRunning(q.value(5).toString()) ? RunState::Running
                                                                      : RunState::Interrupted;
        r.galleries = q.value(6).toInt();
        r.pictures = q.value(7).toInt();
        r.saved = q.value(8).toInt();
        r.failed = q.value(9).toInt();
        r.reused = q.value(10).toInt();
        r.suspect = q.value(11).toInt();
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<RunRecord::GalleryOverview> RunRecord::galleriesOf(qint64 id) {
    QSqlQuery q =
        run(connection(m_connection),
            QStringLiteral("SELECT g.seq, g.number, g.title, g.folder, g.pictures, "
                           "SUM(p.state = 1), SUM(p.state = 2), SUM(p.placeholder) "
                           "FROM galleries g LEFT JOIN pictures p ON p.run = g.run AND p.gallery = g.seq "
                           "WHERE g.run = ? GROUP BY g.seq ORDER BY g.seq"),
            {id});
    std::vector<GalleryOverview> out;
    while (q.next()) {
        GalleryOverview g;
        g.seq = q.value(0).toInt();
        g.number = q.value(1).isNull() ? g.seq + 1 : q.value(1).toInt();
        g.title = q.value(2).toString();
        g.folder = q.value(3).toString();
        g.pictures = q.value(4).toInt();
        g.saved = q.value(5).toInt();
        g.failed = q.value(6).toInt();
        g.suspect = q.value(7).toInt();
        out.push_back(std::move(g));
    }
    return out;
}

void RunRecord::markUnsaved(qint64 id, const std::vector<Unsave> &pictures) {
    if (pictures.empty())
        return;
    writeTransaction([&](QSqlDatabase &db) {
        QSqlQuery q = prepared(
            db, QStringLiteral("UPDATE pictures SET state = 2, failure = ?, failure_number = ?, "
                               "failure_detail = ?, bytes = NULL, sha256 = NULL, reused = 0, "
                               "placeholder = 0, mtime_ns = NULL, inode = NULL, ctime_after_mtime_ns = NULL "
                               "WHERE run = ? AND gallery = ? AND position = ?"));
        for (const Unsave &p : pictures) {
            q.addBindValue(int(p.failure.code));
            q.addBindValue(p.failure.number != 0 ? QVariant(p.failure.number) : QVariant());
            q.addBindValue(p.failure.detail.isEmpty() ? QVariant() : QVariant(p.failure.detail));
            q.addBindValue(id);
            q.addBindValue(p.gallery);
            q.addBindValue(p.position);
            execute(q);
        }
        run(db, QStringLiteral("UPDATE runs SET state = ? WHERE id = ? AND state = ?"),
            {wordOf(RunState::Incomplete), id, wordOf(RunState::Done)});
    });
}

void RunRecord::forgetRuns(const std::vector<qint64> &ids) {
    if (ids.empty())
        return;
    writeTransaction([&](QSqlDatabase &db) {
        for (qint64 id : ids) {
            run(db, QStringLiteral("DELETE FROM pictures WHERE run = ?"), {id});
            run(db, QStringLiteral("DELETE FROM galleries WHERE run = ?"), {id});
            run(db, QStringLiteral("DELETE FROM runs WHERE id = ?"), {id});
        }
    });
}

int RunRecord::forgetRunsGoneFrom(const QString &root) {
    QSqlDatabase db = connection(m_connection);
    const QString prefix = QDir::cleanPath(root) + QLatin1Char('/');
    QSqlQuery q = run(db, QStringLiteral("SELECT id, folder FROM runs"));
    std::vector<qint64> gone;
    while (q.next()) {
        const QString folder = q.value(1).toString();
        if (folder.startsWith(prefix) && !QFileInfo::exists(folder))
            gone.push_back(q.value(0).toLongLong());
    }
    q.finish();
    forgetRuns(gone);
    return int(gone.size());
}

std::vector<RunRecord::StandIn> RunRecord::standInsOf(qint64 id) {
    QSqlQuery q = run(connection(m_connection),
                      QStringLiteral("SELECT %1, p.sha256 FROM pictures p "
                                     "JOIN url_prefixes u ON u.id = p.url_prefix "
                                     "WHERE p.run = ? AND p.placeholder = 1 AND p.sha256 IS NOT NULL")
                          .arg(kUrl),
                      {id});
    // Read row by row, kept one per host and digest: however many pictures a host refused.
    std::vector<StandIn> out;
    QSet<QByteArray> seen;
    while (q.next()) {
        StandIn s{q.value(0).toString().toLatin1(), digestOf(q.value(1))};
        const QByteArray key = QUrl::fromEncoded(s.url).host().toUtf8() + '\n' + s.sha256;
        if (!seen.contains(key)) {
            seen.insert(key);
            out.push_back(std::move(s));
        }
    }
    return out;
}
