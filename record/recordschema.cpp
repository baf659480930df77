#include "record/recordschema.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "record/picturefailure.h"
#include "record/runrecord.h"

namespace {

const std::vector<SchemaStep> kSchemaSteps = {
    {1,
     {
         "CREATE TABLE IF NOT EXISTS runs("
         " id INTEGER PRIMARY KEY,"
         " folder TEXT NOT NULL UNIQUE,"
         " working_directory TEXT NOT NULL,"
         " started TEXT NOT NULL,"
         " finished TEXT,"
         " state TEXT NOT NULL)",
         "CREATE TABLE IF NOT EXISTS galleries("
         " run INTEGER NOT NULL,"
         " seq INTEGER NOT NULL,"
         " title TEXT NOT NULL,"
         " folder TEXT NOT NULL,"
         " pictures INTEGER NOT NULL,"
         " PRIMARY KEY(run, seq)) WITHOUT ROWID",
         "CREATE INDEX IF NOT EXISTS galleries_by_title ON galleries(title, run)",
         "CREATE TABLE IF NOT EXISTS pictures("
         " run INTEGER NOT NULL,"
         " gallery INTEGER NOT NULL,"
         " position INTEGER NOT NULL,"
         " url TEXT NOT NULL," // as fetched; empty when unusable
         " source_url TEXT,"   // as the catalogue has it
         " file TEXT NOT NULL,"
         " state TEXT NOT NULL," // pending, saved, failed
         " reason TEXT,"
         " bytes INTEGER,"
         " PRIMARY KEY(run, gallery, position)) WITHOUT ROWID",
         "CREATE INDEX IF NOT EXISTS saved_by_url ON pictures(url) WHERE state = 'saved'",
     }},
    // The gallery's number in the listing the run started from, so a retry speaks of it by the
    // same number; NULL in runs recorded before.
    {2, {"ALTER TABLE galleries ADD COLUMN number INTEGER"}},
    // Each saved picture's SHA-256 (NULL in runs recorded before, and for what is not saved),
    // whether it was placed from an earlier run's file, and whether it is suspected to be a
    // host's stand-in; and the process running a run, which tells a run going on from one whose
    // program died.
    {3,
     {
         "ALTER TABLE pictures ADD COLUMN sha256 TEXT",
         "ALTER TABLE pictures ADD COLUMN reused INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE pictures ADD COLUMN placeholder INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE runs ADD COLUMN owner TEXT",
     }},
    // A compact record: an address's common start (scheme, host, port) once, in url_prefixes; the
    // source address only where it differs from the address; the file only where it is not
    // <gallery folder>/<position + 1>.jpg; states as numbers (0 pending, 1 saved, 2 failed);
    // why a picture failed as a code, a number and a detail instead of a sentence; digests as 32
    // bytes (those recorded before stay hex text); each saved file's modification time, inode and
    // change time when its digest was taken; and earlier copies found by a hash of the address.
    {4,
     {
         "CREATE TABLE url_prefixes(id INTEGER PRIMARY KEY, prefix TEXT NOT NULL UNIQUE)",
         "INSERT INTO url_prefixes(id, prefix) VALUES(0, '')",
         "INSERT OR IGNORE INTO url_prefixes(prefix) SELECT DISTINCT CASE WHEN instr(substr(url, 9), '/') > "
         "0 "
         "THEN substr(url, 1, instr(substr(url, 9), '/') + 8) ELSE '' END FROM pictures",
         "CREATE TABLE pictures4("
         " run INTEGER NOT NULL,"
         " gallery INTEGER NOT NULL,"
         " position INTEGER NOT NULL,"
         " url_prefix INTEGER NOT NULL,"
         " url_rest TEXT NOT NULL,"
         " source_url TEXT,"
         " file TEXT,"
         " state INTEGER NOT NULL,"
         " failure INTEGER,"
         " failure_number INTEGER,"
         " failure_detail TEXT,"
         " bytes INTEGER,"
         " sha256 BLOB,"
         " reused INTEGER NOT NULL DEFAULT 0,"
         " placeholder INTEGER NOT NULL DEFAULT 0,"
         " mtime_ns INTEGER,"
         " inode INTEGER,"
         " ctime_after_mtime_ns INTEGER,"
         " url_hash INTEGER,"
         " PRIMARY KEY(run, gallery, position)) WITHOUT ROWID",
         "INSERT INTO pictures4(run, gallery, position, url_prefix, url_rest, source_url, file, state, "
         "failure, "
         "failure_detail, bytes, sha256, reused, placeholder) "
         "SELECT p.run, p.gallery, p.position, u.id, substr(p.url, length(u.prefix) + 1), "
         "CASE WHEN p.source_url IS p.url THEN NULL ELSE coalesce(p.source_url, '') END, "
         "CASE WHEN p.file = g.folder || '/' || (p.position + 1) || '.jpg' THEN NULL ELSE p.file END, "
         "CASE p.state WHEN 'saved' THEN 1 WHEN 'failed' THEN 2 ELSE 0 END, "
         "CASE WHEN p.reason IS NULL THEN NULL ELSE 99 END, p.reason, p.bytes, p.sha256, p.reused, "
         "p.placeholder "
         "FROM pictures p JOIN url_prefixes u ON u.prefix = CASE WHEN instr(substr(p.url, 9), '/') > 0 "
         "THEN substr(p.url, 1, instr(substr(p.url, 9), '/') + 8) ELSE '' END "
         "LEFT JOIN galleries g ON g.run = p.run AND g.seq = p.gallery",
         "DROP TABLE pictures",
         "ALTER TABLE pictures4 RENAME TO pictures",
         "CREATE INDEX saved_by_url_hash ON pictures(url_hash) WHERE state = 1",
     },
     [](QSqlDatabase &db) {
         // The sentences older versions stored, as codes; and the hashes of the addresses.
         const auto fail = [](const QSqlQuery &q) {
             throw RecordError(QStringLiteral("下载记录升级失败：%1").arg(q.lastError().text()));
         };
         QSqlQuery read(db), write(db);
         if (!read.exec(QStringLiteral(
                 "SELECT p.run, p.gallery, p.position, u.prefix || p.url_rest, p.failure_detail, "
                 "p.failure FROM pictures p JOIN url_prefixes u ON u.id = p.url_prefix")) ||
             !write.prepare(
                 QStringLiteral("UPDATE pictures SET url_hash = ?, failure = ?, failure_number = ?, "
                                "failure_detail = ? WHERE run = ? AND gallery = ? AND position = ?")))
             fail(read.lastError().isValid() ? read : write);
         while (read.next()) {
             PictureFailure failure;
             if (!read.value(5).isNull())
                 failure = failureOfText(read.value(4).toString());
             write.addBindValue(urlHash(read.value(3).toString().toLatin1()));
             write.addBindValue(read.value(5).isNull() ? QVariant() : QVariant(int(failure.code)));
             write.addBindValue(failure.number != 0 ? QVariant(failure.number) : QVariant());
             write.addBindValue(failure.detail.isEmpty() ? QVariant() : QVariant(failure.detail));
             for (int column = 0; column < 3; ++column)
                 write.addBindValue(read.value(column));
             if (!write.exec())
                 fail(write);
         }
     }},
};

} // namespace

qint64 urlHash(const QByteArray &url) {
    quint64 hash = 0xcbf29ce484222325ull;
    for (const char c : url) {
        hash ^= quint8(c);
        hash *= 0x100000001b3ull;
    }
    return qint64(hash);
}

qsizetype urlPrefixLength(const QByteArray &url) {
    const qsizetype slash = url.size() > 8 ? url.indexOf('/', 8) : -1;
    return slash >= 0 ? slash + 1 : 0;
}

const std::vector<SchemaStep> &schemaSteps() {
    return kSchemaSteps;
}
