#pragma once

#include <vector>

#include <QByteArray>

class QSqlDatabase;

// The record's tables, as steps: each brings a record from the version before it to its own
// (SQLite's user_version). A record is brought forward in place, and one from a newer program is
// left alone.
struct SchemaStep {
    int version;
    std::vector<const char *> statements;
    // What SQL alone cannot do, run after the statements in the same transaction; throws
    // RecordError.
    void (*convert)(QSqlDatabase &db) = nullptr;
};
const std::vector<SchemaStep> &schemaSteps();
inline constexpr int kSchemaVersion = 4;

// The 64-bit hash of an encoded address the record finds earlier copies by (FNV-1a: the same in
// every program and on every machine).
qint64 urlHash(const QByteArray &url);
// The part of an address kept once per record (scheme, host and port, through the first "/" of
// the path), and the length of it; an address without a path has none.
qsizetype urlPrefixLength(const QByteArray &url);
