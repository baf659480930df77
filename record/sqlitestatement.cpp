/*
 * Runs one prepared SQLite statement repeatedly on the connection a QSqlDatabase has opened. A
 * round binds its values in order, then calls execute(), or next() until it answers false; both
 * end in reset(), which makes the statement ready for the next round. Column values are to be read
 * between a next() that answered true and the following call to it. Failures to prepare, bind or
 * step are thrown as RecordError.
 */
#include "record/sqlitestatement.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include "record/runrecord.h"

namespace {
sqlite3 *handleOf(QSqlDatabase &db) {
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // The type name is checked before the cast below, which would otherwise read some other
    // driver's handle as a sqlite3 pointer.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        throw RecordError(QStringLiteral("下载记录读写失败：连接不是 SQLite 的"));
    sqlite3 *db3 = *static_cast<sqlite3 *const *>(handle.constData());
    if (!db3)
        throw RecordError(QStringLiteral("下载记录读写失败：连接未打开"));
    return db3;
}
} // namespace

// The connection is borrowed, not owned, so it must stay open for as long as this object lives. If
// preparing fails, the destructor does not run, but SQLite has then left no statement to finalize.
SqliteStatement::SqliteStatement(QSqlDatabase &db, const char *sql) : m_db(handleOf(db)) {
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr) != SQLITE_OK)
        fail("准备");
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(m_statement);
}

void SqliteStatement::fail(const char *what) const {
    throw RecordError(QStringLiteral("下载记录%1失败：%2")
                          .arg(QString::fromUtf8(what), QString::fromUtf8(sqlite3_errmsg(m_db))));
}

SqliteStatement &SqliteStatement::bind(qint64 value) {
    // SQLite numbers parameters from 1, so the counter is raised before use.
    if (sqlite3_bind_int64(m_statement, ++m_bound, value) != SQLITE_OK)
        fail("写入");
    return *this;
}

// A null string is NULL, as Qt binds it; an empty one is text.
SqliteStatement &SqliteStatement::bind(const QString &text) {
    if (text.isNull())
        return bindNull();
    const QByteArray utf8 = text.toUtf8();
    // SQLite binds a null pointer as NULL, hence the literal for empty text. SQLITE_TRANSIENT
    // makes it copy the bytes, since `utf8` is gone on return.
    if (sqlite3_bind_text(m_statement, ++m_bound, utf8.isEmpty() ? "" : utf8.constData(), int(utf8.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        fail("写入");
    return *this;
}

// Unlike bind(const QString &), a null array is bound here as empty text, not as NULL.
SqliteStatement &SqliteStatement::bindLatin1(const QByteArray &text) {
    // Latin-1 above 0x7f would not be UTF-8: such text goes the long way.
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x7f)
            return bind(QString::fromLatin1(text));
    if (sqlite3_bind_text(m_statement, ++m_bound, text.isEmpty() ? "" : text.constData(), int(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        fail("写入");
    return *this;
}

SqliteStatement &SqliteStatement::bindBlob(const QByteArray &bytes) {
    if (bytes.isNull())
        return bindNull();
    if (sqlite3_bind_blob(m_statement, ++m_bound, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail("写入");
    return *this;
}

SqliteStatement &SqliteStatement::bindNull() {
    if (sqlite3_bind_null(m_statement, ++m_bound) != SQLITE_OK)
        fail("写入");
    return *this;
}

void SqliteStatement::execute() {
    while (next()) {
    }
}

bool SqliteStatement::next() {
    const int step = sqlite3_step(m_statement);
    if (step == SQLITE_ROW)
        return true;
    if (step != SQLITE_DONE) {
        // Copied before reset(), whose SQLite calls may replace the connection's message.
        const QString error = QString::fromUtf8(sqlite3_errmsg(m_db));
        reset();
        throw RecordError(QStringLiteral("下载记录读写失败：%1").arg(error));
    }
    reset();
    return false;
}

void SqliteStatement::reset() {
    m_bound = 0;
    sqlite3_reset(m_statement);
    // sqlite3_reset keeps the bound values, so without this a parameter left unbound would reuse
    // the one from the previous run.
    sqlite3_clear_bindings(m_statement);
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

bool SqliteStatement::isText(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_TEXT;
}

qint64 SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

QString SqliteStatement::text(int column) const {
    // The text is fetched before its length: this call may convert the column to UTF-8, and
    // sqlite3_column_bytes then counts the converted bytes.
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return QString::fromUtf8(bytes, sqlite3_column_bytes(m_statement, column));
}

QByteArray SqliteStatement::blob(int column) const {
    // SQLite answers a null pointer for NULL and for a zero-length blob, so both come back as a
    // null array.
    const void *bytes = sqlite3_column_blob(m_statement, column);
    return QByteArray(static_cast<const char *>(bytes), sqlite3_column_bytes(m_statement, column));
}
