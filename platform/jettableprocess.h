#pragma once

#include <functional>

#include <QString>
#include <QStringList>

#include "platform/jettable.h"

// Reads one table of a Jet file the way JetTableReader::readRows does, but in another process:
// libmdb trusts the page numbers and offsets it finds in the file, and on a damaged file it can
// crash or run wild. The child opens the file, walks the table and streams the rows back over a
// pipe; the program only ever sees rows or a JetError, whatever happens to the child.
class JetTableProcess {
public:
    // No bytes from the child for this long and it is taken for stuck.
    static constexpr int kSilenceLimitMs = 30000;

    // Throws the JetError the child met (the kinds JetTableReader throws), or Kind::Damaged when
    // the child died, hung or sent something that is not a row.
    static void readRows(const QString &path, const QString &table, const QStringList &columns,
                         const JetTableReader::RowSink &sink,
                         const std::function<void(size_t)> &onStart = {});

    // For tests that need a reader to die at a known row: the environment variable
    // PELIX_TEST_READER_RAISE_AT="ROW:SIGNAL" makes it raise SIGNAL before sending row ROW.
};
