#pragma once

#include <QByteArray>
#include <QString>

class QSqlDatabase;
struct sqlite3;
struct sqlite3_stmt;

// A statement prepared once on a record's connection and run for every picture, straight through
// SQLite's own interface on the connection Qt opened (its transactions, busy timeout and journal
// are the connection's). Qt's binding names and copies every value into a QVariant, which cost
// more than SQLite's work for the small rows of a run. Throws RecordError when SQLite refuses.
class SqliteStatement {
public:
    SqliteStatement(QSqlDatabase &db, const char *sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Values for the ?s, in order from the first; the next run starts again at the first.
    SqliteStatement &bind(qint64 value);
    SqliteStatement &bind(const QString &text); // as UTF-8; a null string as NULL
    SqliteStatement &bindLatin1(const QByteArray &text);
    SqliteStatement &bindBlob(const QByteArray &bytes); // a null array as NULL
    SqliteStatement &bindNull();

    // Runs a statement that answers no rows.
    void execute();
    // Runs a query, or goes on to its next row: false when there is none (the statement is then
    // let go, and its bound values too).
    bool next();
    bool isNull(int column) const;
    bool isText(int column) const;
    qint64 integer(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    // Lets go of a query before its last row, so that it holds no read snapshot.
    void reset();

private:
    [[noreturn]] void fail(const char *what) const;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_statement = nullptr;
    int m_bound = 0;
};
