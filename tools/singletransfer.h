#pragma once

#include <chrono>

#include <QByteArray>
#include <QString>

#include "platform/httptransfers.h"

// One picture at a time, the way the tests and the benchmark's baseline ask for it.

// Whether a connection to the server of `url` can be made now: a real attempt, nothing cached.
bool checkConnection(const QByteArray &url, std::chrono::milliseconds timeout = std::chrono::seconds(15));
// One transfer on a connection of its own, start to end.
TransferResult downloadToFile(const QByteArray &url, const QString &filePath,
                              const TransferOptions &options = {});
