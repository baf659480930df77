#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

// One cell of a row as the file stores it: NULL is kept apart from the empty text.
struct JetValue {
    bool isNull = true;
    bool isInteger = false;
    qint64 integer = 0;
    const QString *text = nullptr; // valid only during the row callback
};

class JetError : public std::runtime_error {
public:
    enum class Kind { CannotOpen, NotADatabase, NoSuchTable, NoSuchColumn, Damaged };
    JetError(Kind kind, const QString &message);
    Kind kind() const { return m_kind; }
    QString message() const { return m_message; }

private:
    Kind m_kind;
    QString m_message;
};

// Read-only access to one Jet (Access) database file through libmdb.
// Not thread-safe: one reader per thread.
class JetTableReader {
public:
    // Maps the file rather than reading it: memory and time do not grow with its size. It must not
    // shrink while mapped (see JetTableProcess::serve for what the reader process does then).
    static std::unique_ptr<JetTableReader> openFile(const QString &path);
    // libmdb keeps a pointer into the buffer, so the reader holds a copy.
    static std::unique_ptr<JetTableReader> openBuffer(const QByteArray &bytes);
    ~JetTableReader();
    JetTableReader(const JetTableReader &) = delete;
    JetTableReader &operator=(const JetTableReader &) = delete;

    QStringList tableNames() const;

    using RowSink = std::function<void(const JetValue *values)>;
    // Walks the rows of `table` in stored order, handing the named columns to `sink` in the
    // order asked for. Table and column names are matched without regard to letter case.
    // `onStart` learns the number of rows the table declares, as a hint for reserving space.
    void readRows(const QString &table, const QStringList &columns, const RowSink &sink,
                  const std::function<void(size_t)> &onStart = {});

    struct Handle;

private:
    explicit JetTableReader(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> m_handle;
};
