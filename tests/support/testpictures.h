#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include "tools/pictureserver.h"

// The picture server as the tests use it.

// On the demo catalogue's port, 127.0.0.1:18734, which its pictures name. The port is the
// machine's, not the test run's: held by another program (another checkout's tests, say), it is
// waited for, up to two minutes. Null, with `error` set, when it cannot listen there.
inline std::unique_ptr<PictureServer> startDemoServer(int latencyMs, QString *error) {
    PictureServer::Options options;
    options.port = 18734;
    options.latency = std::chrono::milliseconds(latencyMs);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (bool told = false;; told = true) {
        auto server = std::make_unique<PictureServer>(options);
        QString why;
        if (server->start(&why))
            return server;
        if (error)
            *error = why;
        if (std::chrono::steady_clock::now() > giveUp)
            return nullptr;
        if (!told)
            qWarning("waiting for the demo port: %s", qPrintable(why));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// The address of a picture named `name` on `server`, misbehaving as `query` says (see
// pictureserver.h); no query, a plain picture.
inline QString pictureOn(const PictureServer &server, const QByteArray &name, const QByteArray &query) {
    return QString::fromLatin1(server.url("/pic/" + name + (query.isEmpty() ? "" : "?" + query)));
}

// Pictures on one server, each under a name of its own, so a test can count what was asked of
// each and check every byte saved.
class UniquePictures {
public:
    UniquePictures(const PictureServer &server, QByteArray prefix)
        : m_server(server), m_prefix(std::move(prefix)) {}
    // A picture misbehaving as `query` says; `name` receives its name.
    QString operator()(const QByteArray &query, QByteArray *name = nullptr) {
        const QByteArray n = m_prefix + QByteArray::number(++m_count);
        if (name)
            *name = n;
        return pictureOn(m_server, n, query);
    }

private:
    const PictureServer &m_server;
    QByteArray m_prefix;
    int m_count = 0;
};
