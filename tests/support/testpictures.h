#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include "tools/pictureserver.h"

// The picture server as the tests use it.

// On the demo catalogue's port, 127.0.0.1:18734, which its pictures name. On a machine shared
// with other builds, another test may hold the port for a while: it is waited for, up to two
// minutes. Null, with `error` set, when it cannot listen there.
inline std::unique_ptr<PictureServer> startDemoServer(int latencyMs, QString *error) {
    PictureServer::Options options;
    options.port = 18734;
    options.latency = std::chrono::milliseconds(latencyMs);
    const QDeadlineTimer deadline(120000);
    for (;;) {
        auto server = std::make_unique<PictureServer>(options);
        if (server->start(error))
            return server;
        if (deadline.hasExpired())
            return nullptr;
        QThread::msleep(100);
    }
}

// The address of a picture named `name` on `server`, misbehaving as `query` says (see
// pictureserver.h); no query, a plain picture.
inline QString pictureOn(const PictureServer &server, const QByteArray &name, const QByteArray &query) {
    return QString::fromLatin1(server.url("/pic/" + name + (query.isEmpty() ? "" : "?" + query)));
}
