#include "tools/pictureserver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <QFile>

#include <httplib.h>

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

long long queryNumber(const httplib::Request &req, const char *key, long long fallback) {
    if (!req.has_param(key))
        return fallback;
    try {
        return std::stoll(req.get_param_value(key));
    } catch (const std::exception &) {
        return fallback;
    }
}

// The socket of this server's connection from 127.0.0.1:`clientPort`; -1 when there is none. The
// library does not hand a connection's socket to its handlers, so it is found among the process's
// descriptors by its two ends.
int connectionSocket(int serverPort, int clientPort) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) == 0 &&
            ntohs(peer.sin_port) == clientPort)
            return fd;
    }
    return -1;
}

} // namespace

QByteArray testPictureBytes(qint64 size, const QByteArray &name) {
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

struct PictureServer::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> listenerEnded{false};
    mutable std::mutex mutex;
    std::map<std::string, int> requests;
    std::set<int> clientPorts; // one per connection: all come from 127.0.0.1
    std::map<std::string, httplib::Headers> lastHeaders;
    std::map<std::string, std::pair<int, int>> atOnce; // by host: now, most
    std::map<std::pair<std::string, int>, QByteArray> demoPictures;
    int leftoversBeforeAnswers = 0;
    std::vector<std::string> held; // path prefixes; see hold()
    std::condition_variable heldChanged;

    // Counted as soon as it arrives, held or not.
    int count(const httplib::Request &req) {
        std::unique_lock lock(mutex);
        clientPorts.insert(req.remote_port);
        lastHeaders[req.path] = req.headers;
        const int n = ++requests[req.path];
        heldChanged.wait(lock, [&] {
            return stopping || std::none_of(held.begin(), held.end(), [&](const std::string &prefix) {
                       return req.path.starts_with(prefix);
                   });
        });
        return n;
    }

    // Counts the request as being answered while the returned object lives.
    std::shared_ptr<void> answering(const httplib::Request &req) {
        std::string host = req.get_header_value("Host");
        host = host.substr(0, host.rfind(':'));
        {
            std::lock_guard lock(mutex);
            auto &[now, most] = atOnce[host];
            most = std::max(most, ++now);
        }
        return std::shared_ptr<void>(nullptr, [this, host](void *) {
            std::lock_guard lock(mutex);
            --atOnce[host].first;
        });
    }

    // What a picture host checks before it serves: where the request says it comes from, its
    // cookies, and whether it came through a proxy.
    static bool welcome(const httplib::Request &req) {
        if (req.has_param("need-referer") &&
            req.get_header_value("Referer") != req.get_param_value("need-referer"))
            return false;
        if (req.has_param("need-cookie")) {
            const std::string wanted = req.get_param_value("need-cookie");
            bool found = false;
            std::string cookies = req.get_header_value("Cookie");
            for (size_t at = 0; at <= cookies.size() && !found;) {
                const size_t end = std::min(cookies.find(';', at), cookies.size());
                std::string pair = cookies.substr(at, end - at);
                pair.erase(0, pair.find_first_not_of(' '));
                found = pair == wanted;
                at = end + 1;
            }
            if (!found)
                return false;
        }
        return !req.has_param("need-via") || req.has_header("Via");
    }

    void pause(std::chrono::milliseconds extra) { sleepUnlessStopping(options.latency + extra); }

    void sleepUnlessStopping(std::chrono::milliseconds left) {
        // In slices, so stop() is never kept waiting for long.
        while (left.count() > 0 && !stopping) {
            const auto slice = std::min(left, std::chrono::milliseconds(50));
            std::this_thread::sleep_for(slice);
            left -= slice;
        }
    }

    // Writes `bytes` `piece` bytes at a time, `pause` apart; false when the client went away or
    // the server is stopping first.
    bool writePaced(httplib::DataSink &sink, const QByteArray &bytes, qsizetype piece,
                    std::chrono::milliseconds pause) {
        for (qsizetype at = 0; at < bytes.size(); at += piece) {
            if (at > 0)
                sleepUnlessStopping(pause);
            if (stopping || !sink.is_writable() ||
                !sink.write(bytes.constData() + at, size_t(std::min(piece, bytes.size() - at))))
                return false;
        }
        return true;
    }

    // Waits (up to 20 s, or until the server stops) for the client to send its next request on
    // the connection from `clientPort`; true when one is there.
    bool nextRequestArrives(int clientPort) {
        const int fd = connectionSocket(port, clientPort);
        if (fd < 0)
            return false;
        for (int waited = 0; waited < 20000 && !stopping; waited += 50) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char byte;
                return (p.revents & POLLIN) && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
            }
        }
        return false;
    }

    void demo(const httplib::Request &req, httplib::Response &res) {
        count(req);
        pause({});
        const QByteArray gallery = QByteArray::fromStdString(req.matches[1]);
        const int number = std::stoi(req.matches[2]);
        QByteArray jpeg;
        {
            std::lock_guard lock(mutex);
            QByteArray &cached = demoPictures[{gallery.toStdString(), number}];
            if (cached.isEmpty())
                cached = demoPictureJpeg(gallery, number);
            jpeg = cached;
        }
        res.set_content(jpeg.constData(), size_t(jpeg.size()), "image/jpeg");
    }

    // The body of an error answer: a short text, `error-bytes` bytes of a page, or a page that
    // never ends (`endless`) until the client goes away.
    void errorPage(const httplib::Request &req, httplib::Response &res) {
        if (req.has_param("endless")) {
            res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink &sink) {
                const std::string piece(16384, 'x');
                while (!stopping && sink.is_writable() && sink.write(piece.data(), piece.size())) {
                }
                return false;
            });
            return;
        }
        if (const long long bytes = queryNumber(req, "error-bytes", -1); bytes >= 0) {
            res.set_content(std::string(size_t(bytes), 'x'), "text/html");
            return;
        }
        res.set_content("no picture here\n", "text/plain");
    }

    void picture(const httplib::Request &req, httplib::Response &res) {
        const int seen = count(req);
        const std::shared_ptr<void> counted = answering(req);
        pause(std::chrono::milliseconds(queryNumber(req, "delay-ms", 0)));
        if (!welcome(req)) {
            res.status = 403;
            res.set_content("forbidden\n", "text/plain");
            return;
        }
        const QByteArray name = QByteArray::fromStdString(req.matches[1]);
        const qint64 size = std::max<qint64>(0, queryNumber(req, "size", 4096));
        const int status = int(queryNumber(req, "status", 0));
        if (status && seen <= queryNumber(req, "fail-first", 1 << 30)) {
            res.status = status;
            if (req.has_param("retry-after"))
                res.set_header("Retry-After", req.get_param_value("retry-after"));
            errorPage(req, res);
            return;
        }
        if (req.has_param("html")) {
            res.set_content("<!DOCTYPE html><html><body>Not found, but nicely.</body></html>\n",
                            "text/html; charset=utf-8");
            return;
        }
        const bool standIn = seen <= queryNumber(req, "placeholder", 0);
        auto bytes = std::make_shared<QByteArray>(testPictureBytes(size, standIn ? "placeholder" : name));
        const long long cut = queryNumber(req, "cut", -1);
        const bool stall = req.has_param("stall");
        const long long extra = queryNumber(req, "extra", 0);
        const auto extraAfter = std::chrono::milliseconds(queryNumber(req, "extra-after-ms", 0));
        const bool extraWhenAsked = req.has_param("extra-when-asked");
        const int clientPort = req.remote_port;
        const auto trickle = std::chrono::milliseconds(queryNumber(req, "trickle-ms", 0));
        if (req.has_param("chunked")) {
            res.set_chunked_content_provider("image/jpeg", [this, bytes](size_t, httplib::DataSink &sink) {
                if (writePaced(sink, *bytes, 16384, {}))
                    sink.done();
                return true;
            });
            return;
        }
        if (trickle.count() > 0) {
            res.set_content_provider(size_t(size), "image/jpeg",
                                     [this, bytes, trickle](size_t, size_t, httplib::DataSink &sink) {
                                         return writePaced(sink, *bytes, 1024, trickle);
                                     });
            return;
        }
        if (cut < 0 && !stall && extra <= 0 && !extraWhenAsked) {
            res.set_content(bytes->constData(), size_t(bytes->size()), "image/jpeg");
            return;
        }
        res.set_content_provider(
            size_t(size), "image/jpeg",
            [this, bytes, cut, stall, extra, extraAfter, extraWhenAsked,
             clientPort](size_t, size_t, httplib::DataSink &sink) {
                if (cut >= 0) {
                    sink.write(bytes->constData(), size_t(std::min<qint64>(cut, bytes->size())));
                    return false; // closes the connection mid-body
                }
                if (stall) {
                    sink.write(bytes->constData(), size_t(std::min<qint64>(1024, bytes->size())));
                    while (!stopping && sink.is_writable())
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return false;
                }
                const QByteArray more = testPictureBytes(extra, "extra");
                if (extraAfter.count() > 0) {
                    // The body goes out on its own, complete; the rest comes after the client
                    // has taken the answer as finished.
                    sink.write(bytes->constData(), size_t(bytes->size()));
                    sleepUnlessStopping(extraAfter);
                    sink.write(more.constData(), size_t(more.size()));
                } else if (extraWhenAsked) {
                    sink.write(bytes->constData(), size_t(bytes->size()));
                    const bool met = nextRequestArrives(clientPort);
                    {
                        std::lock_guard lock(mutex);
                        leftoversBeforeAnswers += met;
                    }
                    sink.write(more.constData(), size_t(more.size()));
                } else {
                    const QByteArray together = *bytes + more;
                    sink.write(together.constData(), size_t(together.size()));
                }
                return true;
            });
    }
};

PictureServer::PictureServer(const Options &options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = options;
    if (options.certificateFile.isEmpty())
        m_impl->server = std::make_unique<httplib::Server>();
    else
        m_impl->server =
            std::make_unique<httplib::SSLServer>(QFile::encodeName(options.certificateFile).constData(),
                                                 QFile::encodeName(options.keyFile).constData());
    httplib::Server &s = *m_impl->server;
    const size_t threads = size_t(std::max(options.threads, 1));
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s.set_keep_alive_max_count(1000000);
    // A port some other server listens on is refused, never shared. cpp-httplib's own choice
    // (SO_REUSEPORT) lets a second server of the same user listen there too, and the kernel then
    // hands each new connection to either: a test would save pictures another program served.
    // SO_REUSEADDR alone still lets a server restart at once over connections left in TIME_WAIT.
    s.set_socket_options([](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Headers and body go out in separate writes; without this each answer waits out the
    // client's delayed acknowledgement (40 ms on Linux) before its body leaves.
    s.set_tcp_nodelay(true);
    Impl *impl = m_impl.get();
    s.Get(R"(/demo/([^/]+)/(\d{1,6})\.jpg)",
          [impl](const httplib::Request &req, httplib::Response &res) { impl->demo(req, res); });
    s.Get(R"(/pic/([^/]+))",
          [impl](const httplib::Request &req, httplib::Response &res) { impl->picture(req, res); });
    s.Get("/redirect", [impl](const httplib::Request &req, httplib::Response &res) {
        impl->count(req);
        res.set_redirect(req.get_param_value("to"), int(queryNumber(req, "status", 302)));
    });
    s.Get(R"(/loop/(\d+))", [impl](const httplib::Request &req, httplib::Response &res) {
        impl->count(req);
        res.set_redirect("/loop/" + std::to_string(std::stoll(req.matches[1]) + 1));
    });
}

PictureServer::~PictureServer() {
    stop();
}

bool PictureServer::start(QString *error) {
    httplib::Server &s = *m_impl->server;
    if (!s.is_valid()) {
        if (error)
            *error = QStringLiteral("cannot use the certificate %1").arg(m_impl->options.certificateFile);
        return false;
    }
    const int port = m_impl->options.port;
    errno = 0;
    m_impl->port =
        port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
    if (m_impl->port <= 0) {
        // The library closes the socket after the failed bind or listen, which leaves errno alone.
        const int why = errno;
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                         .arg(QString::number(port), why ? QString::fromLocal8Bit(std::strerror(why))
                                                         : QStringLiteral("unknown error"));
        return false;
    }
    Impl *impl = m_impl.get();
    impl->listener = std::thread([impl] {
        impl->server->listen_after_bind();
        impl->listenerEnded = true;
    });
    // httplib's stop() does nothing to a server that is not running yet, and the listener would
    // then go on for ever: a server stopped right after it started must already be running.
    while (!s.is_running() && !impl->listenerEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void PictureServer::hold(const QByteArray &pathPrefix) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->held.push_back(pathPrefix.toStdString());
}

void PictureServer::release() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->held.clear();
    }
    m_impl->heldChanged.notify_all();
}

void PictureServer::stop() {
    if (!m_impl->listener.joinable())
        return;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->heldChanged.notify_all();
    m_impl->server->stop();
    m_impl->listener.join();
}

int PictureServer::port() const {
    return m_impl->port;
}

QByteArray PictureServer::url(const QByteArray &pathAndQuery) const {
    const QByteArray scheme = m_impl->options.certificateFile.isEmpty() ? "http" : "https";
    return scheme + "://127.0.0.1:" + QByteArray::number(m_impl->port) + pathAndQuery;
}

int PictureServer::requestsFor(const QByteArray &path) const {
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->requests.find(path.toStdString());
    return found == m_impl->requests.end() ? 0 : found->second;
}

int PictureServer::leftoversBeforeAnswers() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->leftoversBeforeAnswers;
}

int PictureServer::connectionsSeen() const {
    std::lock_guard lock(m_impl->mutex);
    return int(m_impl->clientPorts.size());
}

std::optional<QByteArray> PictureServer::lastHeader(const QByteArray &path, const char *name) const {
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->lastHeaders.find(path.toStdString());
    if (found == m_impl->lastHeaders.end())
        return std::nullopt;
    auto header = found->second.find(name);
    if (header == found->second.end())
        return std::nullopt;
    return QByteArray::fromStdString(header->second);
}

int PictureServer::mostAtOnce(const QByteArray &host) const {
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->atOnce.find(host.toStdString());
    return found == m_impl->atOnce.end() ? 0 : found->second.second;
}
