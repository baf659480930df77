#pragma once

#include <functional>
#include <stop_token>

#include <QString>
#include <QStringList>

#include "platform/jettable.h"

// Reads one table of a Jet file the way JetTableReader::readRows does, but in another process:
// libmdb trusts the page numbers and offsets it finds in the file, and on a damaged file it can
// crash or run wild. The reader process (pelix-catalogue-reader, installed beside the program)
// opens the file, walks the table and streams the rows back over a pipe; the program only ever
// sees rows or a JetError, whatever happens to the reader.
class JetTableProcess {
public:
    // No bytes from the reader for this long and it is taken for stuck.
    static constexpr int kSilenceLimitMs = 30000;

    // Throws the JetError the reader met (the kinds JetTableReader throws), or Kind::Damaged when
    // the reader died, hung or sent something that is not a row. A stop request ends the reading
    // at once with Cancelled, the reader killed.
    static void readRows(const QString &path, const QString &table, const QStringList &columns,
                         const JetTableReader::RowSink &sink, const std::function<void(size_t)> &onStart = {},
                         std::stop_token stop = {});

    // The reader's side: streams the rows of `table` to `fd`. `rowHook` runs before each row
    // is sent (the test build uses it to slow the reader or make it die at a known row).
    using RowHook = std::function<void(size_t row)>;
    static void serve(int fd, const QString &path, const QString &table, const QStringList &columns,
                      const RowHook &rowHook = {});
    static constexpr int kStreamFd = 3;

    static QString readerExecutable();
};
