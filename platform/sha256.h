#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include <QByteArray>
#include <QString>

// SHA-256 over bytes handed in a piece at a time: OpenSSL's, which uses the processor's SHA
// instructions where it has them. Digests are lower-case hex, as the record keeps them.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const char *data, size_t length);
    // The digest of everything added since the start; the object then starts over.
    QByteArray hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// A regular file's size and digest, read in one pass.
struct FileDigest {
    qint64 bytes = 0;
    QByteArray sha256;
};
// Nothing when `path` is not a regular file that can be read to its end (a link at the name is
// not followed), or when a stop is requested midway.
std::optional<FileDigest> digestOfFile(const QString &path, std::stop_token stop = {});
// The same for the file `name` in the folder open as `folder`.
std::optional<FileDigest> digestOfFileIn(int folder, const QByteArray &name, std::stop_token stop = {});
