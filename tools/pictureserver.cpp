#include "tools/pictureserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

// GCC 12 with the sanitizers takes Beast's parser for reading an unset optional; it does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace {

quint64 fnv1a(const QByteArray &text) {
    quint64 h = 1469598103934665603ull;
    for (char c : text)
        h = (h ^ quint8(c)) * 1099511628211ull;
    return h;
}

quint64 splitmix(quint64 &state) {
    quint64 z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Addresses in a catalogue can run past 30,000 characters; such a request line must fit.
constexpr size_t kHeaderLimit = 1 << 20;
// An idle kept-alive connection, or a client that stops reading, is let go after this long.
constexpr int kSocketTimeoutSeconds = 5;

// A connected socket as Beast's blocking reads and writes take it. Plain system calls: asio's
// own sockets would bring its event machinery along, which none of this uses.
class Connection {
public:
    explicit Connection(int fd) : m_fd(fd) {}
    int fd() const { return m_fd; }

    template <class Buffers> size_t read_some(const Buffers &buffers, error_code &ec) {
        const asio::mutable_buffer into = firstNonEmpty<asio::mutable_buffer>(buffers);
        return finish(::recv(m_fd, into.data(), into.size(), 0), ec, into.size());
    }
    template <class Buffers> size_t write_some(const Buffers &buffers, error_code &ec) {
        const asio::const_buffer from = firstNonEmpty<asio::const_buffer>(buffers);
        return finish(::send(m_fd, from.data(), from.size(), MSG_NOSIGNAL), ec, from.size());
    }
    template <class Buffers> size_t read_some(const Buffers &buffers) {
        return orThrow(read_some(buffers, m_ec));
    }
    template <class Buffers> size_t write_some(const Buffers &buffers) {
        return orThrow(write_some(buffers, m_ec));
    }

private:
    template <class Buffer, class Buffers> static Buffer firstNonEmpty(const Buffers &buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (Buffer(*it).size() > 0)
                return Buffer(*it);
        return Buffer();
    }
    // A receive timeout (SO_RCVTIMEO) or a connection shut down by stop() ends up here as an error.
    static size_t finish(ssize_t n, error_code &ec, size_t asked) {
        ec = {};
        if (n > 0 || asked == 0)
            return size_t(std::max<ssize_t>(n, 0));
        ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
        return 0;
    }
    size_t orThrow(size_t n) const {
        if (m_ec)
            throw boost::system::system_error(m_ec);
        return n;
    }

    int m_fd;
    error_code m_ec;
};

// A request as the handlers see it: the path percent-decoded, the query split into parameters.
struct Request {
    unsigned version = 11;
    bool keepAlive = true;
    QByteArray path;
    std::map<QByteArray, QByteArray> params; // the first of each name

    bool has(const char *key) const { return params.count(key) != 0; }
    QByteArray param(const char *key) const {
        auto found = params.find(key);
        return found == params.end() ? QByteArray() : found->second;
    }
    long long number(const char *key, long long fallback) const {
        bool ok = false;
        const long long value = param(key).toLongLong(&ok);
        return ok ? value : fallback;
    }
};

QByteArray decoded(QByteArray text, bool plusIsSpace) {
    if (plusIsSpace)
        text.replace('+', ' ');
    return QByteArray::fromPercentEncoding(text);
}

Request parseRequest(const http::request<http::empty_body> &message) {
    Request req;
    req.version = message.version();
    req.keepAlive = message.keep_alive();
    const QByteArray target(message.target().data(), qsizetype(message.target().size()));
    const qsizetype query = target.indexOf('?');
    req.path = decoded(query < 0 ? target : target.left(query), false);
    if (query >= 0)
        for (const QByteArray &pair : target.mid(query + 1).split('&')) {
            const qsizetype eq = pair.indexOf('=');
            req.params.emplace(decoded(eq < 0 ? pair : pair.left(eq), true),
                               eq < 0 ? QByteArray() : decoded(pair.mid(eq + 1), true));
        }
    return req;
}

bool allDigits(const QByteArray &text, qsizetype maxLength) {
    return !text.isEmpty() && text.size() <= maxLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

QByteArray TestPictureBytes(qint64 size, const QByteArray &name) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint64 state = fnv1a(name) ^ quint64(size);
    char *out = bytes.data();
    qint64 i = 0;
    for (; i + 8 <= size; i += 8) {
        const quint64 v = splitmix(state);
        std::memcpy(out + i, &v, 8);
    }
    for (const quint64 v = splitmix(state); i < size; ++i)
        out[i] = char(v >> (8 * (i % 8)));
    static const char head[] = {'\xff', '\xd8', '\xff', '\xe0'};
    std::memcpy(out, head, size_t(std::min<qint64>(size, 4)));
    if (size >= 6) {
        out[size - 2] = '\xff';
        out[size - 1] = '\xd9';
    }
    return bytes;
}

QByteArray DemoPictureJpeg(const QByteArray &gallery, int number) {
    // A soft two-colour gradient per gallery with one white mark per picture number, so pictures of
    // a gallery look alike and can still be told apart.
    const quint64 seed = fnv1a(gallery);
    const int w = 640, h = 480;
    QImage image(w, h, QImage::Format_RGB32);
    const int r0 = int(seed & 0xff), g0 = int((seed >> 8) & 0xff), b0 = int((seed >> 16) & 0xff);
    const int r1 = int((seed >> 24) & 0xff), g1 = int((seed >> 32) & 0xff), b1 = int((seed >> 40) & 0xff);
    const int marks = std::clamp(number, 1, 19);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int t = (x + y) * 255 / (w + h);
            const bool band =
                y >= h - 60 && y < h - 20 && x >= 16 && (x - 16) % 32 < 24 && (x - 16) / 32 < marks;
            line[x] =
                band ? qRgb(250, 250, 250)
                     : qRgb(r0 + (r1 - r0) * t / 255, g0 + (g1 - g0) * t / 255, b0 + (b1 - b0) * t / 255);
        }
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(85);
    if (!writer.write(image))
        return TestPictureBytes(20000 + number, gallery + '/' + QByteArray::number(number));
    return jpeg;
}

struct PictureServer::Impl {
    Options options;
    int listening = -1;
    std::thread listener;
    std::vector<std::thread> workers;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable queued;
    std::deque<int> waiting; // accepted connections, for the next free worker
    std::set<int> serving;   // connections being answered, so stop() can end them
    std::map<QByteArray, int> requests;
    std::map<std::pair<QByteArray, int>, QByteArray> demoPictures;

    int count(const Request &req) {
        std::lock_guard lock(mutex);
        return ++requests[req.path];
    }

    void pause(std::chrono::milliseconds extra) {
        auto left = options.latency + extra;
        // In slices, so stop() is never kept waiting for long.
        while (left.count() > 0 && !stopping) {
            const auto slice = std::min(left, std::chrono::milliseconds(50));
            std::this_thread::sleep_for(slice);
            left -= slice;
        }
    }

    void listen() {
        while (!stopping) {
            pollfd ready{listening, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex);
            waiting.push_back(fd);
            queued.notify_one();
        }
    }

    void work() {
        for (;;) {
            std::unique_lock lock(mutex);
            queued.wait(lock, [this] { return stopping || !waiting.empty(); });
            if (stopping)
                return;
            const int fd = waiting.front();
            waiting.pop_front();
            serving.insert(fd);
            lock.unlock();
            Connection connection(fd);
            serve(connection);
            lock.lock();
            // Closed only once stop() can no longer shut it down: the number may be reused.
            serving.erase(fd);
            ::close(fd);
        }
    }

    // Answers the requests of one connection until it closes, fails or is not kept alive.
    void serve(Connection &socket) {
        const timeval timeout{kSocketTimeoutSeconds, 0};
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // An answer can leave in more than one write; without this the later ones wait out the
        // client's delayed acknowledgement (40 ms on Linux).
        const int on = 1;
        ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        error_code ec;
        boost::beast::flat_buffer buffer;
        while (!stopping) {
            http::request_parser<http::empty_body> parser;
            parser.header_limit(kHeaderLimit);
            http::read(socket, buffer, parser, ec);
            if (ec)
                return;
            const Request req = parseRequest(parser.get());
            if (parser.get().method() != http::verb::get) {
                reply(socket, req, 405, "only GET here\n", "text/plain");
                return;
            }
            if (!answer(socket, req) || !req.keepAlive)
                return;
        }
    }

    // Whether the connection can carry another request.
    bool answer(Connection &socket, const Request &req) {
        const QByteArray &path = req.path;
        if (path.startsWith("/demo/")) {
            const QList<QByteArray> parts = path.mid(6).split('/');
            if (parts.size() == 2 && !parts[0].isEmpty() && parts[1].endsWith(".jpg") &&
                allDigits(parts[1].chopped(4), 6))
                return demo(socket, req, parts[0], parts[1].chopped(4).toInt());
        }
        if (path.startsWith("/pic/") && path.size() > 5 && !path.mid(5).contains('/'))
            return picture(socket, req, path.mid(5));
        if (path == "/redirect") {
            count(req);
            return reply(socket, req, 302, {}, "text/plain", {{"Location", req.param("to")}});
        }
        if (path.startsWith("/loop/") && allDigits(path.mid(6), 18)) {
            count(req);
            const QByteArray next = "/loop/" + QByteArray::number(path.mid(6).toLongLong() + 1);
            return reply(socket, req, 302, {}, "text/plain", {{"Location", next}});
        }
        if (path.endsWith(".jpg")) {
            count(req);
            pause({});
            return reply(socket, req, 200, TestPictureBytes(std::max(0LL, req.number("size", 4096)), path),
                         "image/jpeg");
        }
        return reply(socket, req, 404, "no such path\n", "text/plain");
    }

    bool demo(Connection &socket, const Request &req, const QByteArray &gallery, int number) {
        count(req);
        pause({});
        QByteArray jpeg;
        {
            std::lock_guard lock(mutex);
            QByteArray &cached = demoPictures[{gallery, number}];
            if (cached.isEmpty())
                cached = DemoPictureJpeg(gallery, number);
            jpeg = cached;
        }
        return reply(socket, req, 200, jpeg, "image/jpeg");
    }

    bool picture(Connection &socket, const Request &req, const QByteArray &name) {
        const int seen = count(req);
        pause(std::chrono::milliseconds(req.number("delay-ms", 0)));
        const qint64 size = std::max<qint64>(0, req.number("size", 4096));
        const int status = int(req.number("status", 0));
        if (status && seen <= req.number("fail-first", 1 << 30)) {
            std::vector<std::pair<const char *, QByteArray>> headers;
            if (req.has("retry-after"))
                headers.emplace_back("Retry-After", req.param("retry-after"));
            return reply(socket, req, status, "no picture here\n", "text/plain", headers);
        }
        if (req.has("html"))
            return reply(socket, req, 200,
                         "<!DOCTYPE html><html><body>Not found, but nicely.</body></html>\n",
                         "text/html; charset=utf-8");
        const QByteArray bytes = TestPictureBytes(size, name);
        const long long cut = req.number("cut", -1);
        const long long extra = req.number("extra", 0);
        if (cut < 0 && !req.has("stall") && extra <= 0)
            return reply(socket, req, 200, bytes, "image/jpeg");

        // The body differs from what the head announces: written by hand, in one write with the
        // head, so the first bytes arrive together with it as they would from a real server.
        http::response<http::empty_body> head{http::status::ok, req.version};
        head.set(http::field::content_type, "image/jpeg");
        head.set(http::field::content_length, std::to_string(size));
        head.keep_alive(req.keepAlive);
        std::ostringstream headText;
        headText << head.base();
        const std::string headBytes = headText.str();
        auto send = [&](const QByteArray &body, qint64 length) {
            error_code ec;
            const std::array<asio::const_buffer, 2> parts{asio::buffer(headBytes),
                                                          asio::buffer(body.constData(), size_t(length))};
            asio::write(socket, parts, ec);
            return !ec;
        };
        if (cut >= 0) {
            send(bytes, std::min(cut, size));
            return false; // closes the connection mid-body
        }
        if (req.has("stall")) {
            // Nothing more after the first kilobyte until the server stops or the client goes away.
            if (send(bytes, std::min<qint64>(1024, size)))
                while (!stopping) {
                    pollfd gone{socket.fd(), POLLRDHUP, 0};
                    if (::poll(&gone, 1, 20) > 0)
                        break;
                }
            return false;
        }
        const QByteArray more = bytes + TestPictureBytes(extra, "extra");
        return send(more, more.size());
    }

    bool reply(Connection &socket, const Request &req, int status, const QByteArray &body, const char *type,
               const std::vector<std::pair<const char *, QByteArray>> &headers = {}) {
        http::response<http::string_body> res;
        res.version(req.version);
        res.result(unsigned(status));
        res.set(http::field::content_type, type);
        for (const auto &[name, value] : headers)
            res.set(boost::beast::string_view(name),
                    boost::beast::string_view(value.constData(), size_t(value.size())));
        res.keep_alive(req.keepAlive);
        res.body().assign(body.constData(), size_t(body.size()));
        res.prepare_payload();
        error_code ec;
        http::write(socket, res, ec);
        return !ec;
    }
};

PictureServer::PictureServer(const Options &options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = options;
}

PictureServer::~PictureServer() {
    stop();
}

bool PictureServer::start(QString *error) {
    const int port = m_impl->options.port;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(quint16(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        if (error)
            *error =
                QStringLiteral("cannot listen on 127.0.0.1:%1 (%2)").arg(port).arg(qt_error_string(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    m_impl->listening = fd;
    m_impl->port = ntohs(at.sin_port);
    m_impl->stopping = false;
    for (int i = 0; i < std::max(m_impl->options.threads, 1); ++i)
        m_impl->workers.emplace_back([impl = m_impl.get()] { impl->work(); });
    m_impl->listener = std::thread([impl = m_impl.get()] { impl->listen(); });
    return true;
}

void PictureServer::stop() {
    if (!m_impl->listener.joinable())
        return;
    m_impl->stopping = true;
    {
        std::lock_guard lock(m_impl->mutex);
        for (const int fd : m_impl->serving)
            ::shutdown(fd, SHUT_RDWR);
        m_impl->queued.notify_all();
    }
    m_impl->listener.join();
    for (std::thread &worker : m_impl->workers)
        worker.join();
    m_impl->workers.clear();
    for (const int fd : m_impl->waiting)
        ::close(fd);
    m_impl->waiting.clear();
    ::close(m_impl->listening);
    m_impl->listening = -1;
}

int PictureServer::port() const {
    return m_impl->port;
}

QByteArray PictureServer::url(const QByteArray &pathAndQuery) const {
    return "http://127.0.0.1:" + QByteArray::number(m_impl->port) + pathAndQuery;
}

int PictureServer::requestsFor(const QByteArray &path) const {
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->requests.find(path);
    return found == m_impl->requests.end() ? 0 : found->second;
}
