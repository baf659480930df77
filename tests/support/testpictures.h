#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QString>

#include <QTemporaryDir>

#include "tests/support/testfiles.h"
#include "tools/pictureserver.h"

// The picture server as the tests use it.

// The demo catalogue's pictures, served on a port of the test's own: the server, and a copy of
// the catalogue whose addresses name that port where the original names 18734 (the port
// scripts/run.sh serves them on), so tests never wait for each other or for a demo left running.
class DemoPictures {
public:
    DemoPictures(std::unique_ptr<PictureServer> server, QString catalogue)
        : m_server(std::move(server)), m_catalogue(m_folder.filePath("data.mdb")) {
        QByteArray bytes = readFile(catalogue);
        const auto utf16 = [](const QString &text) {
            return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        };
        // Ports of 10000 and more keep every address, and so every row, the same length.
        bytes.replace(utf16(QStringLiteral("127.0.0.1:18734/")),
                      utf16(QStringLiteral("127.0.0.1:%1/").arg(m_server->port())));
        m_written = m_server->port() >= 10000 && writeFile(m_catalogue, bytes);
    }
    bool ready() const { return m_written; }
    PictureServer &server() { return *m_server; }
    // The copy, named data.mdb in a folder of its own.
    QString catalogue() const { return m_catalogue; }

private:
    QTemporaryDir m_folder;
    std::unique_ptr<PictureServer> m_server;
    QString m_catalogue;
    bool m_written = false;
};

// The demo's pictures answering after `latencyMs`, for the demo catalogue or a copy of it
// (`catalogue`). Null, with `error` set, when the server cannot start.
inline std::unique_ptr<DemoPictures> startDemoPictures(int latencyMs, QString *error,
                                                       const QString &catalogue = demoCatalogue()) {
    PictureServer::Options options;
    options.latency = std::chrono::milliseconds(latencyMs);
    auto server = std::make_unique<PictureServer>(options);
    if (!server->start(error))
        return nullptr;
    auto demo = std::make_unique<DemoPictures>(std::move(server), catalogue);
    if (!demo->ready()) {
        if (error)
            *error = QStringLiteral("cannot copy the demo catalogue for port %1").arg(demo->server().port());
        return nullptr;
    }
    return demo;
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
