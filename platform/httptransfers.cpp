#include "platform/httptransfers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QScopeGuard>

#include "platform/regularfile.h"

#include <curl/curl.h>

#include "platform/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag curlInitOnce;

void initCurl() {
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct ShareDeleter {
    void operator()(CURLSH *share) const { curl_share_cleanup(share); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

HeaderList headerList(const QList<QByteArray> &lines) {
    curl_slist *list = nullptr;
    for (const QByteArray &line : lines)
        if (curl_slist *longer = curl_slist_append(list, line.constData()))
            list = longer;
    return HeaderList(list);
}

// The cookies of one cookies.txt, loaded once into libcurl's cookie store, which the transfers
// that send them share: libcurl matches domain, path, secure and expiry itself, and keeps what
// servers set during the run in memory only.
struct CookieJar {
    ShareHandle share; // null when the file could not be used
    QString error;
};

CookieJar loadCookieJar(const QString &path) {
    CookieJar jar;
    QString error;
    const std::optional<QByteArray> text = readRegularFile(path, qint64(16) << 20, &error);
    if (!text) {
        jar.error = QStringLiteral("%1：%2").arg(path, error);
        return jar;
    }
    QList<QByteArray> cookies;
    bool other = false;
    for (QByteArray line : text->split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || (line.startsWith('#') && !line.startsWith("#HttpOnly_")))
            continue;
        if (line.count('\t') >= 5)
            cookies << line;
        else
            other = true;
    }
    if (cookies.isEmpty() && other) {
        jar.error = QStringLiteral("%1：不是 Netscape 格式的 cookies.txt").arg(path);
        return jar;
    }
    jar.share.reset(curl_share_init());
    EasyHandle loader(curl_easy_init());
    if (!jar.share || !loader)
        throw std::bad_alloc();
    curl_share_setopt(jar.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_easy_setopt(loader.get(), CURLOPT_SHARE, jar.share.get());
    for (const QByteArray &line : cookies)
        curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, line.constData());
    return jar;
}

// What a SOCKS proxy answers when it could not reach the picture's server: that server's fault,
// not the proxy's.
bool socksCouldNotReachServer(long proxyError) {
    switch (proxyError) {
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_RESOLVE_HOST:
        return true;
    default:
        return false;
    }
}

// Bodies take their bytes from a bucket that fills at the allowed rate and holds at most `burst`;
// a transfer that finds it empty is paused (libcurl keeps what it had and stops reading its
// socket) until the bucket has bytes again.
struct ReceivePacer {
    double rate = 0; // bytes per second; 0: no limit
    double burst = 0;
    double available = 0;
    Clock::time_point filled = Clock::now();
    std::vector<HttpTransfers::Transfer *> paused;

    void fill(Clock::time_point now) {
        available = std::min(burst, available + rate * std::chrono::duration<double>(now - filled).count());
        filled = now;
    }
    bool take(size_t bytes) {
        if (rate <= 0)
            return true;
        fill(Clock::now());
        if (available <= 0)
            return false;
        available -= double(bytes); // may go below zero once: the next ones wait it off
        return true;
    }
    std::chrono::milliseconds untilAvailable() const {
        return std::chrono::milliseconds(qint64(std::ceil((1 - available) * 1000 / rate)));
    }
};

struct HostState {
    HostPolicy policy;
    int running = 0;
    Clock::time_point nextStart;
};

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool startsWithNoCase(const char *text, const char *prefix) {
    return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// A server was reached and sent something, yet there is no status: not a refused URL.
bool answeredGarbage(CURL *easy) {
    char *ip = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    return ip && *ip;
}

// Far beyond any bundle of authorities (the system's is a few hundred KiB).
constexpr qint64 kMaxAuthoritiesBytes = 16 << 20;

// The contents of the caFile at `path`, or why it cannot serve. Nothing here waits on what the
// path names: it is opened without blocking (a FIFO would hold open() until someone writes to
// it), and only a regular file is read.
QByteArray readAuthorities(const QString &path, QString *problem) {
    QString error;
    if (std::optional<QByteArray> bytes = readRegularFile(path, kMaxAuthoritiesBytes, &error))
        return *bytes;
    *problem = QFileInfo::exists(path) && !QFileInfo(path).isFile()
                   ? QStringLiteral("caFile %1 不是普通文件").arg(path)
                   : QStringLiteral("caFile %1 无法读取：%2").arg(path, error);
    return {};
}

// A body longer than its Content-Length.
//
// Over HTTP/1 the Content-Length is what delimits an answer, so the answer is the announced
// bytes: libcurl reads no further, ends the transfer with CURLE_OK and CURLINFO_SIZE_DOWNLOAD_T
// equal to CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, and the picture saved is exactly those bytes.
// Whatever follows belongs to no answer and poisons the connection it came on:
// - read together with the end of the body, libcurl sees it and closes the connection itself;
// - arriving later, it waits unread on a connection that libcurl (7.88) has put back in its pool
//   and reuses, or it lands right after the next request went out on it. Either way the next
//   answer read there begins with it. libcurl refuses an answer without a status line (HTTP/0.9
//   is never allowed): CURLE_UNSUPPORTED_PROTOCOL or CURLE_WEIRD_SERVER_REPLY, no status, nothing
//   written, and a failed HTTP/1 connection is closed rather than pooled. Such a transfer on a
//   reused connection is asked again, once, on a fresh one (see poisonedReuse()), so a picture
//   never pays for the server's previous answer.
// Over HTTP/2 every answer is delimited by its own frames, so leftover bytes cannot reach another.
bool poisonedReuse(CURL *easy, CURLcode code) {
    if (code != CURLE_UNSUPPORTED_PROTOCOL && code != CURLE_WEIRD_SERVER_REPLY)
        return false;
    long status = 0, newConnections = -1;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
    return status == 0 && newConnections == 0 && answeredGarbage(easy);
}

} // namespace

struct HttpTransfers::Transfer {
    quint64 id = 0;
    HeaderList headers; // before the handle that points at it
    EasyHandle easy;
    QByteArray url;
    QString host;
    bool proxied = false;
    ReceivePacer *pacer = nullptr;
    std::shared_ptr<const OpenFolder> folder; // when given, targetPath and tempPath are names in it
    QByteArray targetPath;
    QByteArray tempPath; // empty until the first byte of a picture arrives
    int fd = -1;
    qint64 bytes = 0;
    qint64 maxBytes = 0;
    bool hashing = true;
    std::unique_ptr<Sha256> hash; // of the bytes written to the file so far
    bool responseChecked = false; // the current answer's status and type have been looked at
    bool discarding = false;      // the body of an answer that is not the picture
    std::optional<TransferOutcome> rejectedAs;
    int writeError = 0;
    bool resent = false; // asked again on a fresh connection after the reused one spoke garbage
    char errorText[CURL_ERROR_SIZE] = {}; // libcurl's own account of a failure

    ~Transfer() { dropFile(); }

    // From the start, on a connection of its own; see poisonedReuse().
    void askAgainOnFreshConnection(CURLM *multi) {
        curl_multi_remove_handle(multi, easy.get());
        dropFile();
        resent = true;
        bytes = 0;
        responseChecked = discarding = false;
        rejectedAs.reset();
        errorText[0] = '\0';
        curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
        curl_multi_add_handle(multi, easy.get());
    }

    void dropFile() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (!tempPath.isEmpty())
            ::unlinkat(dirFd(), tempPath.constData(), 0);
        tempPath.clear();
    }

    // The folder the picture goes into, when one was given; paths are then names inside it.
    int dirFd() const { return folder ? folder->fd() : AT_FDCWD; }

    // Not mkstemp: its files are private to the owner, and a saved picture should get the
    // permissions the user's umask gives any new file.
    bool openFile() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray path =
                targetPath + ".part-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
            fd = ::openat(dirFd(), path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                tempPath = path;
                // A body begun again (on a fresh connection) is hashed from its start.
                if (hashing)
                    hash = std::make_unique<Sha256>();
                return true;
            }
            if (errno != EEXIST)
                break;
        }
        writeError = errno;
        return false;
    }

    // libcurl hands every header line of every answer, redirects included, to this.
    static size_t onHeader(char *data, size_t size, size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        if (count >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
            t->responseChecked = false; // a new answer begins
        return size * count;
    }

    static size_t onBody(char *data, size_t size, size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        const size_t length = size * count;
        // libcurl hands the same bytes again once the transfer is resumed.
        if (length > 0 && !t->pacer->take(length)) {
            t->pacer->paused.push_back(t);
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!t->responseChecked) {
            t->responseChecked = true;
            long status = 0;
            curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
            char *type = nullptr;
            curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_TYPE, &type);
            // An error page is read to its end so the connection can serve the next picture.
            t->discarding = status < 200 || status >= 300;
            if (!t->discarding && startsWithNoCase(type, "text/html")) {
                t->rejectedAs = TransferOutcome::NotAPicture;
                return CURL_WRITEFUNC_ERROR;
            }
        }
        if (t->discarding || length == 0)
            return length;
        // libcurl stops at an announced length over the limit itself; this is for the answers
        // that announce none.
        if (qint64(length) > t->maxBytes - t->bytes) {
            t->rejectedAs = TransferOutcome::TooLarge;
            return CURL_WRITEFUNC_ERROR;
        }
        if (t->fd < 0 && !t->openFile())
            return CURL_WRITEFUNC_ERROR;
        for (size_t done = 0; done < length;) {
            const ssize_t n = ::write(t->fd, data + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                t->writeError = n < 0 ? errno : ENOSPC;
                return CURL_WRITEFUNC_ERROR;
            }
            done += size_t(n);
        }
        // The same bytes as went to the file, while they are at hand: the file is never read again.
        if (t->hash)
            t->hash->add(data, length);
        t->bytes += qint64(length);
        return length;
    }
};

struct HttpTransfers::Multi {
    MultiHandle handle;
    HeaderList resolve;
    // Before the transfers: a cookie store outlives the handles that share it.
    std::map<QString, CookieJar> cookieJars;
    std::unordered_map<CURL *, std::unique_ptr<Transfer>> running;
    std::vector<EasyHandle> spare; // finished handles keep their buffers for the next transfer
    std::deque<std::unique_ptr<Transfer>> waiting; // held back by their hosts' limits, in the order started
    std::unordered_map<QString, HostState> hosts;
    std::vector<TransferResult> ended; // transfers that ended before they were started
    ReceivePacer pacer;

    const CookieJar &cookieJar(const QString &path) {
        auto found = cookieJars.find(path);
        if (found == cookieJars.end())
            found = cookieJars.emplace(path, loadCookieJar(path)).first;
        return found->second;
    }
};

HttpTransfers::HttpTransfers(const TransferOptions &options)
    : m_multi(std::make_unique<Multi>()), m_options(options) {
    initCurl();
    // Once for the whole run, and given to libcurl from memory: left to libcurl, the file would
    // be opened anew by every https connection, on the thread that drives every transfer.
    if (!options.caFile.isEmpty())
        m_authorities = readAuthorities(options.caFile, &m_caProblem);
    m_multi->handle.reset(curl_multi_init());
    if (!m_multi->handle)
        throw std::bad_alloc();
    m_multi->resolve = headerList(options.resolve);
    long perHost = options.maxHostConnections;
    for (const HostRule &rule : options.hostRules)
        perHost = std::max<long>(perHost, rule.maxPerHost.value_or(0));
    CURLM *multi = m_multi->handle.get();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, options.maxConnections);
    // Idle connections are kept up to the same number, not libcurl's four per transfer in flight:
    // a run moving between hosts finds its connections to them still open.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.maxConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, perHost);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));

    m_lowSpeedLimit = options.lowSpeedLimit;
    m_bufferSize = 128L * 1024;
    if (options.maxBytesPerSecond > 0) {
        ReceivePacer &pacer = m_multi->pacer;
        pacer.rate = double(options.maxBytesPerSecond);
        // Small reads, so that no one transfer's read takes much more than its share at once.
        m_bufferSize = long(std::clamp<qint64>(options.maxBytesPerSecond / 16, 1024L, m_bufferSize));
        pacer.burst = std::max(pacer.rate / 8, double(m_bufferSize));
        // Held to its share of the rate, a transfer is slow on purpose: not a stall.
        m_lowSpeedLimit = std::clamp<long>(
            long(options.maxBytesPerSecond / (2 * std::max(options.maxConnections, 1L))), 1, m_lowSpeedLimit);
    }
    QHash<QByteArray, QByteArray> environment;
    for (const char *name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.insert(name, processEnvironment(name));
    m_environment = [environment](const char *name) { return environment.value(name); };
}

HttpTransfers::~HttpTransfers() {
    abortAll();
}

size_t HttpTransfers::running() const {
    return m_multi->running.size() + m_multi->waiting.size() + m_multi->ended.size();
}

void HttpTransfers::start(quint64 id, const QByteArray &url, const QString &filePath) {
    start(id, url, nullptr, filePath);
}

void HttpTransfers::start(quint64 id, const QByteArray &url, std::shared_ptr<const OpenFolder> folder,
                          const QString &file) {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->url = url;
    t->folder = std::move(folder);
    t->targetPath = QFile::encodeName(file);
    t->hashing = m_options.hashBodies;
    t->host = hostOfUrl(url);
    t->pacer = &m_multi->pacer;
    auto [host, added] = m_multi->hosts.try_emplace(t->host);
    if (added) {
        HostPolicy common;
        common.referer = m_options.referer;
        common.userAgent = m_options.userAgent;
        common.headers = m_options.headers;
        common.maxPerHost = int(std::max(m_options.maxHostConnections, 1L));
        common.delay = m_options.delay;
        common.cookieFile = m_options.cookieFile;
        host->second.policy = policyForHost(common, m_options.hostRules, t->host);
    }
    if (const QString &cookies = host->second.policy.cookieFile; !cookies.isEmpty()) {
        if (const CookieJar &jar = m_multi->cookieJar(cookies); !jar.share) {
            TransferResult r;
            r.id = id;
            r.outcome = TransferOutcome::CookiesUnreadable;
            r.detail = jar.error;
            m_multi->ended.push_back(r);
            return;
        }
    }
    m_multi->waiting.push_back(std::move(t));
    launchReady();
}

void HttpTransfers::launchReady() {
    const Clock::time_point now = Clock::now();
    for (auto it = m_multi->waiting.begin(); it != m_multi->waiting.end();) {
        HostState &host = m_multi->hosts[(*it)->host];
        if (host.running >= host.policy.maxPerHost || now < host.nextStart) {
            ++it;
            continue;
        }
        ++host.running;
        host.nextStart = now + host.policy.delay;
        launch(std::move(*it), host.policy);
        it = m_multi->waiting.erase(it);
    }
}

std::chrono::milliseconds HttpTransfers::untilNextLaunch(std::chrono::milliseconds longest) const {
    const Clock::time_point now = Clock::now();
    for (const std::unique_ptr<Transfer> &t : m_multi->waiting) {
        const HostState &host = m_multi->hosts.at(t->host);
        if (host.running < host.policy.maxPerHost)
            longest = std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(host.nextStart - now));
    }
    return std::max(longest, std::chrono::milliseconds(0));
}

void HttpTransfers::launch(std::unique_ptr<Transfer> t, const HostPolicy &policy) {
    if (!m_multi->spare.empty()) {
        t->easy = std::move(m_multi->spare.back());
        m_multi->spare.pop_back();
        curl_easy_reset(t->easy.get());
    } else {
        t->easy.reset(curl_easy_init());
        if (!t->easy)
            throw std::bad_alloc();
    }
    CURL *easy = t->easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, t->url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // What keeps leftover bytes from passing for an answer.
    curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L);
    // HTTP/2 where TLS lets the server say it speaks it. Then one connection carries every
    // picture from that host: a transfer waits for a connection being set up to tell whether it
    // multiplexes instead of opening another; told HTTP/1.1, the others open their own. Plain
    // http is HTTP/1.1 here, so there is nothing to wait for.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    if (qstrnicmp(t->url.constData(), "https:", 6) == 0)
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    if (!m_options.caFile.isEmpty()) {
        // Alone: the system's folder of authorities would otherwise still be searched. A caFile
        // that could not be read gives a blob without a certificate, so that every https
        // connection, redirects to https included, fails with CURLE_SSL_CACERT_BADFILE. An https
        // proxy on the same network is vouched for by the same authority.
        curl_blob authorities{m_authorities.data(), size_t(m_authorities.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &authorities);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &authorities);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, m_options.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, m_lowSpeedLimit);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(m_options.lowSpeedTime.count()));
    t->maxBytes = m_options.maxBytes;
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_options.maxBytes));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(m_options.maxTime.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, policy.userAgent.constData());
    if (const QByteArray referer = refererFor(policy.referer, t->url); !referer.isEmpty())
        curl_easy_setopt(easy, CURLOPT_REFERER, referer.constData());
    t->headers = headerList(policy.headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers.get());
    // A handle keeps its cookie store through a reset: it is always set, or taken away.
    const CookieJar *jar = policy.cookieFile.isEmpty() ? nullptr : &m_multi->cookieJar(policy.cookieFile);
    curl_easy_setopt(easy, CURLOPT_SHARE, jar ? jar->share.get() : nullptr);
    if (jar)
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the cookie engine on, no file of its own
    // The proxy is chosen here, never by libcurl from the environment, so that a failure can be
    // told to be the proxy's.
    const QByteArray proxy = proxyFor(t->url, m_options.proxy, m_environment);
    t->proxied = !proxy.isEmpty();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_RESOLVE, m_multi->resolve.get());
    // Fewer, larger writes: a typical picture arrives in one or two.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, m_bufferSize);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);
    curl_multi_add_handle(m_multi->handle.get(), easy);
    m_multi->running.emplace(easy, std::move(t));
}

std::vector<TransferResult> HttpTransfers::wait(std::chrono::milliseconds timeout) {
    CURLM *multi = m_multi->handle.get();
    ReceivePacer &pacer = m_multi->pacer;
    // Paused transfers go on once the bucket has bytes again; resuming hands them what libcurl
    // kept, which may pause them again at once.
    auto resumePaused = [&] {
        if (pacer.paused.empty())
            return;
        pacer.fill(Clock::now());
        if (pacer.available <= 0)
            return;
        for (Transfer *t : std::exchange(pacer.paused, {}))
            curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
    };
    std::vector<TransferResult> results = std::exchange(m_multi->ended, {});
    auto collect = [&] {
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL *easy = message->easy_handle;
            const int code = message->data.result;
            auto found = m_multi->running.find(easy);
            std::erase(pacer.paused, found->second.get());
            if (!found->second->resent && poisonedReuse(easy, CURLcode(code))) {
                found->second->askAgainOnFreshConnection(multi);
                continue;
            }
            curl_multi_remove_handle(multi, easy);
            std::unique_ptr<Transfer> t = std::move(found->second);
            m_multi->running.erase(found);
            --m_multi->hosts[t->host].running;
            results.push_back(finish(*t, code));
            m_multi->spare.push_back(std::move(t->easy));
        }
    };
    int stillRunning = 0;
    resumePaused();
    launchReady();
    curl_multi_perform(multi, &stillRunning);
    collect();
    if (!results.empty())
        return results;
    timeout = untilNextLaunch(timeout);
    if (!pacer.paused.empty())
        timeout = std::clamp(pacer.untilAvailable(), std::chrono::milliseconds(1), timeout);
    curl_multi_poll(multi, nullptr, 0, int(timeout.count()), nullptr);
    resumePaused();
    launchReady();
    curl_multi_perform(multi, &stillRunning);
    collect();
    return results;
}

void HttpTransfers::wakeup() {
    curl_multi_wakeup(m_multi->handle.get());
}

void HttpTransfers::abortAll() {
    for (auto &[easy, transfer] : m_multi->running)
        curl_multi_remove_handle(m_multi->handle.get(), easy);
    m_multi->pacer.paused.clear();
    m_multi->running.clear(); // each Transfer removes its temporary file as it goes
    m_multi->waiting.clear();
    m_multi->ended.clear();
    for (auto &[name, host] : m_multi->hosts)
        host.running = 0;
}

TransferResult HttpTransfers::finish(Transfer &t, int curlCode) {
    TransferResult r;
    r.id = t.id;
    r.bytes = t.bytes;
    CURL *easy = t.easy.get();
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.httpStatus);
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0)
        r.retryAfter = std::chrono::seconds(retryAfter);
    const auto code = CURLcode(curlCode);
    r.detail = QString::fromUtf8(*t.errorText ? t.errorText : curl_easy_strerror(code));

    auto fail = [&](TransferOutcome outcome) {
        t.dropFile();
        r.outcome = outcome;
        return r;
    };
    // Through a proxy, every connection is to the proxy: failing to make one is the proxy's
    // failure, and so is its own refusal of a tunnel (or of us, 407).
    const TransferOutcome unreachable =
        t.proxied ? TransferOutcome::ProxyFailed : TransferOutcome::Unreachable;
    // A connection that could not be made for want of descriptors says nothing of the server.
    if (long osError = 0; code != CURLE_OK &&
                          curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) == CURLE_OK &&
                          (osError == EMFILE || osError == ENFILE))
        r.systemError = int(osError);
    long tunnelStatus = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    if (t.proxied && (tunnelStatus >= 300 || r.httpStatus == 407)) {
        r.detail = QStringLiteral("the proxy answered HTTP %1")
                       .arg(tunnelStatus >= 300 ? tunnelStatus : r.httpStatus);
        return fail(TransferOutcome::ProxyFailed);
    }
    switch (code) {
    case CURLE_OK:
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        return fail(TransferOutcome::Unreachable);
    case CURLE_COULDNT_RESOLVE_PROXY:
        return fail(TransferOutcome::ProxyFailed);
    case CURLE_COULDNT_CONNECT:
        return fail(unreachable);
    case CURLE_PROXY: {
        long proxyError = 0;
        curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &proxyError);
        return fail(socksCouldNotReachServer(proxyError) ? TransferOutcome::Unreachable
                                                         : TransferOutcome::ProxyFailed);
    }
    case CURLE_OPERATION_TIMEDOUT: {
        // A connection that never came up is an unreachable server, not a slow one. A reused
        // connection has no connect time of its own, but it was up.
        curl_off_t connectTime = 0;
        long newConnections = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
        const bool connected = connectTime > 0 || newConnections == 0;
        return fail(connected ? TransferOutcome::TimedOut : unreachable);
    }
    case CURLE_PARTIAL_FILE:
        return fail(TransferOutcome::Truncated);
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Also libcurl's answer to bytes that do not start an HTTP answer (it takes them for
        // HTTP/0.9): the server's fault, not the URL's.
        if (r.httpStatus == 0 && answeredGarbage(easy))
            return fail(TransferOutcome::ConnectionLost);
        return fail(TransferOutcome::Refused);
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
        return fail(TransferOutcome::Refused);
    case CURLE_PEER_FAILED_VERIFICATION:
        return fail(TransferOutcome::Untrusted);
    case CURLE_SSL_CACERT_BADFILE:
        if (!m_options.caFile.isEmpty())
            r.detail = !m_caProblem.isEmpty()
                           ? m_caProblem
                           : QStringLiteral("caFile %1 中没有 PEM 格式的证书").arg(m_options.caFile);
        return fail(TransferOutcome::Untrusted);
    case CURLE_FILESIZE_EXCEEDED:
        return fail(TransferOutcome::TooLarge);
    case CURLE_WRITE_ERROR:
        if (t.rejectedAs)
            return fail(*t.rejectedAs);
        r.systemError = t.writeError;
        r.detail = systemError(t.writeError);
        return fail(TransferOutcome::WriteFailed);
    default:
        return fail(TransferOutcome::ConnectionLost);
    }

    if (r.httpStatus < 200 || r.httpStatus >= 300)
        return fail(TransferOutcome::HttpError);
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0 && announced != t.bytes)
        return fail(TransferOutcome::Truncated);
    if (t.bytes == 0) {
        r.detail = QStringLiteral("empty body");
        return fail(TransferOutcome::NotAPicture);
    }
    if (::close(t.fd) != 0) {
        t.fd = -1;
        r.systemError = errno;
        r.detail = systemError(errno);
        return fail(TransferOutcome::WriteFailed);
    }
    t.fd = -1;
    if (::renameat(t.dirFd(), t.tempPath.constData(), t.dirFd(), t.targetPath.constData()) != 0) {
        r.systemError = errno;
        r.detail = systemError(errno);
        return fail(TransferOutcome::WriteFailed);
    }
    t.tempPath.clear();
    if (t.hash)
        r.sha256 = t.hash->hex();
    r.outcome = TransferOutcome::Saved;
    return r;
}
