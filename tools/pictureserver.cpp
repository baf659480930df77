#include "tools/pictureserver.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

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
    httplib::Server server;
    std::thread listener;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::map<std::string, int> requests;
    std::map<std::pair<std::string, int>, QByteArray> demoPictures;

    int count(const httplib::Request &req) {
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
                cached = DemoPictureJpeg(gallery, number);
            jpeg = cached;
        }
        res.set_content(jpeg.constData(), size_t(jpeg.size()), "image/jpeg");
    }

    void picture(const httplib::Request &req, httplib::Response &res) {
        const int seen = count(req);
        pause(std::chrono::milliseconds(queryNumber(req, "delay-ms", 0)));
        const QByteArray name = QByteArray::fromStdString(req.matches[1]);
        const qint64 size = std::max<qint64>(0, queryNumber(req, "size", 4096));
        const int status = int(queryNumber(req, "status", 0));
        if (status && seen <= queryNumber(req, "fail-first", 1 << 30)) {
            res.status = status;
            if (req.has_param("retry-after"))
                res.set_header("Retry-After", req.get_param_value("retry-after"));
            res.set_content("no picture here\n", "text/plain");
            return;
        }
        if (req.has_param("html")) {
            res.set_content("<!DOCTYPE html><html><body>Not found, but nicely.</body></html>\n",
                            "text/html; charset=utf-8");
            return;
        }
        auto bytes = std::make_shared<QByteArray>(TestPictureBytes(size, name));
        const long long cut = queryNumber(req, "cut", -1);
        const bool stall = req.has_param("stall");
        const long long extra = queryNumber(req, "extra", 0);
        if (cut < 0 && !stall && extra <= 0) {
            res.set_content(bytes->constData(), size_t(bytes->size()), "image/jpeg");
            return;
        }
        res.set_content_provider(
            size_t(size), "image/jpeg",
            [this, bytes, cut, stall, extra](size_t, size_t, httplib::DataSink &sink) {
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
                QByteArray more = *bytes + TestPictureBytes(extra, "extra");
                sink.write(more.constData(), size_t(more.size()));
                return true;
            });
    }
};

PictureServer::PictureServer(const Options &options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = options;
    httplib::Server &s = m_impl->server;
    const size_t threads = size_t(std::max(options.threads, 1));
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s.set_keep_alive_max_count(1000000);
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
        res.set_redirect(req.get_param_value("to"));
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
    httplib::Server &s = m_impl->server;
    const int port = m_impl->options.port;
    m_impl->port =
        port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
    if (m_impl->port <= 0) {
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port);
        return false;
    }
    m_impl->listener = std::thread([this] { m_impl->server.listen_after_bind(); });
    return true;
}

void PictureServer::stop() {
    if (!m_impl->listener.joinable())
        return;
    m_impl->stopping = true;
    m_impl->server.stop();
    m_impl->listener.join();
}

int PictureServer::port() const {
    return m_impl->port;
}

QByteArray PictureServer::url(const QByteArray &pathAndQuery) const {
    return "http://127.0.0.1:" + QByteArray::number(m_impl->port) + pathAndQuery;
}

int PictureServer::requestsFor(const QByteArray &path) const {
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->requests.find(path.toStdString());
    return found == m_impl->requests.end() ? 0 : found->second;
}
