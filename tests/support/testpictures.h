#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QString>

#include "tools/pictureserver.h"

// The picture server as the tests use it.

// On the demo catalogue's port, 127.0.0.1:18734, which its pictures name. Null, with `error`
// set, when it cannot listen there.
inline std::unique_ptr<PictureServer> startDemoServer(int latencyMs, QString *error) {
    PictureServer::Options options;
    options.port = 18734;
    options.latency = std::chrono::milliseconds(latencyMs);
    auto server = std::make_unique<PictureServer>(options);
    if (!server->start(error))
        return nullptr;
    return server;
}

// The address of a picture named `name` on `server`, misbehaving as `query` says (see
// pictureserver.h); no query, a plain picture.
inline QString pictureOn(const PictureServer &server, const QByteArray &name, const QByteArray &query) {
    return QString::fromLatin1(server.url("/pic/" + name + (query.isEmpty() ? "" : "?" + query)));
}
