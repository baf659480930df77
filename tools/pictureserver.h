#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "tools/demopicture.h" // what /demo/ serves

// Pelix's own picture server, for the demo catalogue, the tests and the benchmarks. Listens on
// 127.0.0.1 only, over http, or over https (HTTP/1.1 only) when given a certificate, and alone:
// a port another server holds is an error.
//
//   /demo/<gallery>/<n>.jpg   a generated JPEG picture, the same for the same path every time
//   /pic/<name>?size=N        N bytes (default 4096) from testPictureBytes(N, name), image/jpeg;
//       &status=C             answer status C instead (with a short text body) ...
//       &error-bytes=B        ... whose body is B bytes long
//       &endless=1            ... whose body never ends
//       &fail-first=K         ... only for the first K requests of this path, then the picture
//       &retry-after=S        send Retry-After: S with an error status
//       &cut=B                announce N bytes, send B of them, close the connection
//       &stall=1              announce N bytes, send 1 KiB, then nothing until the server stops
//       &extra=B              send B bytes more than the N announced, in the same write
//       &extra-after-ms=D     ... and not with the body but D ms after it
//       &extra-when-asked=1   ... and not with the body but once the client has sent its next
//                             request on the same connection (or after 20 s)
//       &html=1               200 with a text/html page
//       &placeholder=K        the first K requests of this path get the same bytes whatever the
//                             name (a host's "not allowed" stand-in), then the picture
//       &delay-ms=D           wait D ms before answering, on top of the server's latency
//       &trickle-ms=D         announce N bytes and send them 1 KiB at a time, D ms apart
//       &chunked=1            send the N bytes without announcing a length (chunked)
//       &need-referer=R       answer 403 unless the request's Referer is R
//       &need-cookie=C        answer 403 unless the request's Cookie holds C ("name=value")
//       &need-via=1           answer 403 unless the request came through a proxy (Via)
//   /redirect?to=<url>        302 to the given (percent-encoded) URL
//       &status=C             C (301, 303, 307, 308) instead of 302
//   /loop/<n>                 302 to /loop/<n+1>, without end
class PictureServer {
public:
    struct Options {
        int port = 0;                         // 0 picks a free one
        std::chrono::milliseconds latency{0}; // added to every request
        int threads = 64;                     // connections served at once
        QString certificateFile;              // PEM; with keyFile: https
        QString keyFile;
    };

    explicit PictureServer(const Options &options);
    PictureServer() : PictureServer(Options{}) {}
    ~PictureServer();
    PictureServer(const PictureServer &) = delete;
    PictureServer &operator=(const PictureServer &) = delete;

    bool start(QString *error = nullptr);
    void stop(); // ends stalled answers too
    // Requests whose path starts with `pathPrefix` are held, unanswered, until release() (or
    // stop()): a test decides when a client's transfer may go on.
    void hold(const QByteArray &pathPrefix);
    void release();
    int port() const;
    // "http://127.0.0.1:<port>" (or https) followed by `pathAndQuery`.
    QByteArray url(const QByteArray &pathAndQuery) const;
    // How many requests reached `path` (without its query) so far.
    int requestsFor(const QByteArray &path) const;
    // How many `extra-when-asked` leftovers went out with the client's next request already
    // waiting on their connection: that request's answer begins with the leftover.
    int leftoversBeforeAnswers() const;
    // How many client connections have sent a request so far.
    int connectionsSeen() const;
    // A header of the last request for `path` (without its query); nothing when it had none.
    std::optional<QByteArray> lastHeader(const QByteArray &path, const char *name) const;
    // The most /pic/ requests for the host `host` (as its Host header names it, without the port)
    // that were being answered at once.
    int mostAtOnce(const QByteArray &host) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The deterministic content of /pic/<name>?size=N, so a client can check every byte it saved.
// Starts and ends like a JPEG file; the rest is pseudo-random, different for each name.
QByteArray testPictureBytes(qint64 size, const QByteArray &name);
