#include "platform/httptransfers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <strings.h>
#include <unordered_map>

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <curl/curl.h>

#include "platform/cookiejar.h"
#include "platform/curlhandles.h"
#include "platform/hostgate.h"
#include "platform/partialfile.h"
#include "platform/receivepacer.h"
#include "platform/regularfile.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    const Expected<QByteArray> bytes = readRegularFile(path, kMaxAuthoritiesBytes);
    if (bytes)
        return *bytes;
    *problem = QFileInfo::exists(path) && !QFileInfo(path).isFile()
                   ? QStringLiteral("caFile %1 不是普通文件").arg(path)
                   : QStringLiteral("caFile %1 无法读取：%2").arg(path, bytes.error().message);
    return {};
}

// A body longer than its Content-Length.
//
// Over HTTP/1 the Content-Length is what delimits an answer, so the answer is the announced
// bytes: libcurl reads no further, ends the transfer with CURLE_OK and CURLINFO_SIZE_DOWNLOAD_T
// equal to CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, and the picture saved is exactly those bytes.
// Whatever follows belongs to no answer and corrupts the connection it came on:
// - read together with the end of the body, libcurl sees it and closes the connection itself;
// - arriving later, it waits unread on a connection that libcurl (7.88) has put back in its pool
//   and reuses, or it lands right after the next request went out on it. Either way the next
//   answer read there begins with it. libcurl refuses an answer without a status line (HTTP/0.9
//   is never allowed): CURLE_UNSUPPORTED_PROTOCOL or CURLE_WEIRD_SERVER_REPLY, no status, nothing
//   written, and a failed HTTP/1 connection is closed rather than pooled. Such a transfer on a
//   reused connection is asked again, once, on a fresh one (see failedOnLeftoverBytes()), so a
//   picture never fails because of the server's previous answer.
// Over HTTP/2 every answer is delimited by its own frames, so leftover bytes cannot reach another.
bool failedOnLeftoverBytes(CURL *easy, CURLcode code) {
    if (code != CURLE_UNSUPPORTED_PROTOCOL && code != CURLE_WEIRD_SERVER_REPLY)
        return false;
    long status = 0, newConnections = -1;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
    return status == 0 && newConnections == 0 && answeredGarbage(easy);
}

// Where the answer that ended a transfer on `easy` with `code` redirects to; nothing when it is
// not a redirect, or ended for another reason than its long body.
std::optional<QByteArray> redirectOf(CURL *easy, int code, bool bodyCut) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399 || !(code == CURLE_OK || (code == CURLE_WRITE_ERROR && bodyCut)))
        return std::nullopt;
    char *location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (!location || !*location)
        return std::nullopt;
    return QByteArray(location);
}

} // namespace

// Enough for any error page worth keeping a connection for; beyond it, the connection is dropped.
constexpr qint64 kMaxErrorBody = 64 * 1024;
// Bodies announced no longer than this are written on the transfers' thread: opening, writing and
// hashing a few kilobytes takes it less time than handing them over and waking the writer.
constexpr curl_off_t kWrittenHere = 16 * 1024;

// Where a request goes, as far as its rules are concerned: what its scheme and authority say,
// the same for every picture of a server. Worked out once per origin, not per picture: parsing
// the address for each of them cost more than the rest of setting the request up.
struct HttpTransfers::Aim {
    QString host; // as rules name it
    int port = 0;
    QString gateKey;   // host and port: what the host gate keeps apart
    QByteArray origin; // the Referer a host's origin policy sends
    QByteArray proxy;  // empty: reached directly
};

struct HttpTransfers::Transfer {
    quint64 id = 0;
    HeaderList headers; // before the handle that points at it
    EasyHandle easy;
    QByteArray url; // of the hop being asked
    QString host;   // the hop's host, as rules name it
    int port = 0;
    QString gateKey;             // host and port: what the host gate keeps apart
    QByteArray origin, proxy;    // of the hop's origin; see Aim
    int hops = 0;                // redirects followed
    Clock::time_point started{}; // of the first hop: maxTime is for the whole transfer
    bool proxied = false;
    Multi *multi = nullptr;
    BodyWriter *writer = nullptr; // for the bodies too large to write here
    PartialFile file;
    qint64 maxBytes = 0;
    bool responseChecked = false; // the current answer's status and type have been looked at
    bool discarding = false;      // the body of an answer that is not the picture
    qint64 discarded = 0;         // bytes of it read
    bool errorBodyCut = false;    // more than kMaxErrorBody of it: the transfer was ended
    std::optional<TransferOutcome> rejectedAs;
    int writeError = 0;
    bool resent = false; // asked again on a fresh connection after the reused one spoke garbage
    char errorText[CURL_ERROR_SIZE] = {}; // libcurl's own account of a failure

    Transfer(std::shared_ptr<const OpenFolder> folder, const QString &target, bool hashing,
             BodyWriter *writer)
        : writer(writer), file(std::move(folder), QFile::encodeName(target), hashing, writer) {}

    void aimAt(const QByteArray &address, const Aim &aim) {
        url = address;
        host = aim.host;
        port = aim.port;
        gateKey = aim.gateKey;
        origin = aim.origin;
        proxy = aim.proxy;
    }

    // Nothing of an answer read before is left.
    void forgetAnswer() {
        file.drop();
        responseChecked = discarding = errorBodyCut = false;
        discarded = 0;
        rejectedAs.reset();
        errorText[0] = '\0';
    }

    // From the start, on a connection of its own; see failedOnLeftoverBytes().
    void askAgainOnFreshConnection(CURLM *handle) {
        curl_multi_remove_handle(handle, easy.get());
        forgetAnswer();
        resent = true;
        curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
        curl_multi_add_handle(handle, easy.get());
    }

    // libcurl hands every header line of every answer, redirects included, to this.
    static size_t onHeader(char *data, size_t size, size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        if (count >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
            t->responseChecked = false; // a new answer begins
        return size * count;
    }

    static size_t onBody(char *data, size_t size, size_t count, void *self);
    size_t checkResponse();
};

struct HttpTransfers::Multi {
    // Made when the first transfer needs it (handle()): a run with nothing to fetch never starts
    // libcurl. Set once, under `made`, which wakeup() holds too.
    std::atomic<CURLM *> handle{nullptr};
    MultiHandle owned;
    std::mutex made;
    bool wakeAsked = false; // before there was a handle to wake
    HeaderList resolve;
    // Before the transfers: a cookie store outlives the handles that share it.
    std::map<QString, CookieJar> cookieJars;
    std::unordered_map<CURL *, std::unique_ptr<Transfer>> running;
    std::vector<EasyHandle> spare; // finished handles keep their buffers for the next transfer
    std::deque<std::unique_ptr<Transfer>> waiting; // held back by their hosts' limits, in the order started
    HostGate gate;
    std::vector<TransferResult> ended; // transfers that ended before they were started
    // Transfers libcurl has ended, with its code, whose bodies the writer has still to write: they
    // are answered once it has, and meanwhile this thread goes on with the others.
    std::vector<std::pair<std::unique_ptr<Transfer>, int>> finishing;
    ReceivePacer pacer;
    std::vector<Transfer *> paused;           // by the pacer, until it has bytes again
    std::unordered_map<QByteArray, Aim> aims; // by the scheme and authority of an address

    const CookieJar &cookieJar(const QString &path) {
        auto found = cookieJars.find(path);
        if (found == cookieJars.end())
            found = cookieJars.emplace(path, loadCookieJar(path)).first;
        return found->second;
    }
};

// Looks at an answer's status and type as its body begins: 0 to go on, or CURL_WRITEFUNC_ERROR.
size_t HttpTransfers::Transfer::checkResponse() {
    responseChecked = true;
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    char *type = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &type);
    // An error page (or a redirect's) is read to its end, when it is short, so that the
    // connection can serve the next picture.
    discarding = status < 200 || status >= 300;
    if (!discarding && startsWithNoCase(type, "text/html")) {
        rejectedAs = TransferOutcome::NotAPicture;
        return CURL_WRITEFUNC_ERROR;
    }
    // A small body is written here: handing it over would cost this thread more than writing it.
    curl_off_t announced = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    file.handOverTo(announced >= 0 && announced <= kWrittenHere ? nullptr : writer);
    return 0;
}

size_t HttpTransfers::Transfer::onBody(char *data, size_t size, size_t count, void *self) {
    auto *t = static_cast<Transfer *>(self);
    const size_t length = size * count;
    // libcurl hands the same bytes again once the transfer is resumed.
    if (length > 0 && !t->multi->pacer.take(length, Clock::now())) {
        t->multi->paused.push_back(t);
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->responseChecked)
        if (const size_t refused = t->checkResponse())
            return refused;
    if (t->discarding) {
        t->discarded += qint64(length);
        if (t->discarded <= kMaxErrorBody)
            return length;
        t->errorBodyCut = true;
        t->rejectedAs = TransferOutcome::HttpError;
        return CURL_WRITEFUNC_ERROR;
    }
    if (length == 0)
        return length;
    // libcurl stops at an announced length over the limit itself; this is for the answers
    // that announce none.
    if (qint64(length) > t->maxBytes - t->file.bytes()) {
        t->rejectedAs = TransferOutcome::TooLarge;
        return CURL_WRITEFUNC_ERROR;
    }
    t->writeError = t->file.write(data, length);
    return t->writeError ? CURL_WRITEFUNC_ERROR : length;
}

HttpTransfers::HttpTransfers(const TransferOptions &options)
    : m_multi(std::make_unique<Multi>()), m_options(options) {
    // Once for the whole run, and given to libcurl from memory: left to libcurl, the file would
    // be opened anew by every https connection, on the thread that drives every transfer.
    if (!options.caFile.isEmpty())
        m_authorities = readAuthorities(options.caFile, &m_caProblem);
    m_lowSpeedLimit = options.lowSpeedLimit;
    m_bufferSize = 128L * 1024;
    if (options.maxBytesPerSecond > 0) {
        const double rate = double(options.maxBytesPerSecond);
        // Small reads, so that no one transfer's read takes much more than its share at once.
        m_bufferSize = long(std::clamp<qint64>(options.maxBytesPerSecond / 16, 1024L, m_bufferSize));
        m_multi->pacer = ReceivePacer(rate, std::max(rate / 8, double(m_bufferSize)), Clock::now());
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

void HttpTransfers::prepare() {
    try {
        initCurl();
    } catch (const std::exception &) {
        // Said by the first transfer, which meets it again.
    }
}

CURLM *HttpTransfers::handle() {
    if (CURLM *made = m_multi->handle.load(std::memory_order_acquire))
        return made;
    std::lock_guard lock(m_multi->made);
    initCurl();
    m_multi->owned.reset(curl_multi_init());
    CURLM *multi = m_multi->owned.get();
    if (!multi)
        throw std::bad_alloc();
    m_multi->resolve = headerList(m_options.resolve);
    long perHost = m_options.maxHostConnections;
    for (const HostRule &rule : m_options.hostRules)
        perHost = std::max<long>(perHost, rule.maxPerHost.value_or(0));
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, m_options.maxConnections);
    // Idle connections are kept up to the same number, not libcurl's four per transfer in flight:
    // a run moving between hosts finds its connections to them still open.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, m_options.maxConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, perHost);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    if (m_multi->wakeAsked)
        curl_multi_wakeup(multi);
    m_multi->handle.store(multi, std::memory_order_release);
    return multi;
}

size_t HttpTransfers::running() const {
    return m_multi->running.size() + m_multi->waiting.size() + m_multi->ended.size() +
           m_multi->finishing.size();
}

void HttpTransfers::start(quint64 id, const QByteArray &url, const QString &filePath) {
    start(id, url, nullptr, filePath);
}

void HttpTransfers::start(quint64 id, const QByteArray &url, std::shared_ptr<const OpenFolder> folder,
                          const QString &file) {
    handle(); // libcurl is set up before any of its functions is called here
    auto t = std::make_unique<Transfer>(std::move(folder), file, m_options.hashBodies, &m_writer);
    t->id = id;
    t->aimAt(url, aimOf(url));
    t->multi = m_multi.get();
    if (!admit(*t))
        return;
    m_multi->waiting.push_back(std::move(t));
    launchReady();
}

const HttpTransfers::Aim &HttpTransfers::aimOf(const QByteArray &url) {
    // The scheme and authority: up to the first '/', '?' or '#' after "//". An address without
    // one is taken as it is.
    const qsizetype slashes = url.indexOf("://");
    qsizetype end = slashes < 0 ? url.size() : slashes + 3;
    while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#')
        ++end;
    const QByteArray origin = url.left(end);
    if (const auto known = m_multi->aims.find(origin); known != m_multi->aims.end())
        return known->second;
    if (m_multi->aims.size() >= 4096)
        m_multi->aims.clear(); // a run over that many servers: the next ones are worked out again
    const QByteArray address = slashes < 0 ? url : origin + '/';
    Aim aim;
    aim.host = hostOfUrl(address);
    aim.port = portOfUrl(address);
    aim.gateKey = aim.host + u':' + QString::number(aim.port);
    aim.origin = refererFor(Referer{Referer::Kind::Origin, {}}, address);
    aim.proxy = proxyFor(address, m_options.proxy, m_environment);
    return m_multi->aims.emplace(origin, std::move(aim)).first->second;
}

// The host of the transfer's next hop known to the gate, with its rule. False, with the transfer's
// ending kept for wait(), when the rule's cookies cannot be read: nothing is asked of the host.
bool HttpTransfers::admit(Transfer &t) {
    HostGate &gate = m_multi->gate;
    if (!gate.knows(t.gateKey)) {
        HostPolicy common;
        common.referer = m_options.referer;
        common.userAgent = m_options.userAgent;
        common.headers = m_options.headers;
        common.maxPerHost = int(std::max(m_options.maxHostConnections, 1L));
        common.delay = m_options.delay;
        common.cookieFile = m_options.cookieFile;
        gate.setPolicy(t.gateKey, policyForHost(common, m_options.hostRules, t.host, t.port));
    }
    if (const QString &cookies = gate.policy(t.gateKey).cookieFile; !cookies.isEmpty()) {
        if (const CookieJar &jar = m_multi->cookieJar(cookies); !jar.share) {
            TransferResult r;
            r.id = t.id;
            r.outcome = TransferOutcome::CookiesUnreadable;
            r.detail = jar.error;
            m_multi->ended.push_back(r);
            return false;
        }
    }
    return true;
}

void HttpTransfers::launchReady() {
    const Clock::time_point now = Clock::now();
    HostGate &gate = m_multi->gate;
    for (auto it = m_multi->waiting.begin(); it != m_multi->waiting.end();) {
        if (!gate.mayStart((*it)->gateKey, now)) {
            ++it;
            continue;
        }
        gate.started((*it)->gateKey, now);
        launch(std::move(*it));
        it = m_multi->waiting.erase(it);
    }
}

std::chrono::milliseconds HttpTransfers::untilNextLaunch(std::chrono::milliseconds longest) const {
    const Clock::time_point now = Clock::now();
    for (const std::unique_ptr<Transfer> &t : m_multi->waiting)
        longest = m_multi->gate.untilFree(t->gateKey, now, longest);
    return longest;
}

// Asks the transfer's hop (its first, or one a redirect leads to) as a first request to its host:
// the handle set up from scratch with that host's rule.
void HttpTransfers::launch(std::unique_ptr<Transfer> t) {
    if (t->easy) {
        // A redirect's next hop: the same handle, whose connections stay in the pool.
    } else if (!m_multi->spare.empty()) {
        t->easy = std::move(m_multi->spare.back());
        m_multi->spare.pop_back();
    } else {
        t->easy.reset(curl_easy_init());
        if (!t->easy)
            throw std::bad_alloc();
    }
    CURLM *multi = handle();
    const Clock::time_point now = Clock::now();
    if (t->started == Clock::time_point{})
        t->started = now;
    const HostPolicy &policy = m_multi->gate.policy(t->gateKey);
    RequestSetup s;
    s.connectTimeout = m_options.connectTimeout;
    s.lowSpeedLimit = m_lowSpeedLimit;
    s.lowSpeedTime = m_options.lowSpeedTime;
    s.maxBytes = t->maxBytes = m_options.maxBytes;
    s.timeLeft = m_options.maxTime - std::chrono::duration_cast<std::chrono::milliseconds>(now - t->started);
    s.bufferSize = m_bufferSize;
    s.authorities = m_options.caFile.isEmpty() ? nullptr : &m_authorities;
    s.resolve = m_multi->resolve.get();
    s.url = t->url;
    s.userAgent = policy.userAgent;
    s.referer = policy.referer.kind == Referer::Kind::Origin ? t->origin : refererFor(policy.referer, t->url);
    t->headers = headerList(policy.headers);
    s.headers = t->headers.get();
    if (!policy.cookieFile.isEmpty())
        s.cookies = m_multi->cookieJar(policy.cookieFile).share.get();
    s.proxy = t->proxy;
    t->proxied = !s.proxy.isEmpty();
    s.owner = t.get();
    s.onHeader = &Transfer::onHeader;
    s.onBody = &Transfer::onBody;
    s.errorBuffer = t->errorText;
    setUpRequest(t->easy.get(), s);
    curl_multi_add_handle(multi, t->easy.get());
    CURL *easy = t->easy.get();
    m_multi->running.emplace(easy, std::move(t));
}

// Paused transfers go on once the bucket has bytes again; resuming hands them what libcurl
// kept, which may pause them again at once.
void HttpTransfers::resumePaused() {
    if (m_multi->paused.empty() || !m_multi->pacer.hasBytes(Clock::now()))
        return;
    for (Transfer *t : std::exchange(m_multi->paused, {}))
        curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
}

void HttpTransfers::collect(std::vector<TransferResult> &results) {
    CURLM *multi = handle();
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const int code = message->data.result;
        auto found = m_multi->running.find(easy);
        std::erase(m_multi->paused, found->second.get());
        if (!found->second->resent && failedOnLeftoverBytes(easy, CURLcode(code))) {
            found->second->askAgainOnFreshConnection(multi);
            continue;
        }
        curl_multi_remove_handle(multi, easy);
        std::unique_ptr<Transfer> t = std::move(found->second);
        m_multi->running.erase(found);
        if (std::optional<QByteArray> next = redirectOf(easy, code, t->errorBodyCut)) {
            follow(std::move(t), *next, results);
            continue;
        }
        m_multi->gate.ended(t->gateKey);
        m_multi->finishing.emplace_back(std::move(t), code);
    }
    finishWritten(results);
}

void HttpTransfers::finishWritten(std::vector<TransferResult> &results) {
    std::erase_if(m_multi->finishing, [&](std::pair<std::unique_ptr<Transfer>, int> &ending) {
        Transfer &t = *ending.first;
        if (!t.file.written())
            return false;
        results.push_back(finish(t, ending.second));
        m_multi->spare.push_back(std::move(t.easy));
        return true;
    });
}

// The transfer's next hop, or its ending when it may not take one: a redirect to anything but
// http or https, or more hops than allowed, is refused with the redirect's status.
void HttpTransfers::follow(std::unique_ptr<Transfer> t, const QByteArray &url,
                           std::vector<TransferResult> &results) {
    const bool web =
        qstrnicmp(url.constData(), "http://", 7) == 0 || qstrnicmp(url.constData(), "https://", 8) == 0;
    if (!web || ++t->hops > m_options.maxRedirects) {
        m_multi->gate.ended(t->gateKey);
        results.push_back(finish(*t, web ? CURLE_TOO_MANY_REDIRECTS : CURLE_UNSUPPORTED_PROTOCOL));
        m_multi->spare.push_back(std::move(t->easy));
        return;
    }
    t->forgetAnswer();
    const QString before = t->gateKey;
    t->aimAt(url, aimOf(url));
    if (t->gateKey == before) {
        launch(std::move(t)); // the same server: its place among its limits stays the transfer's
        return;
    }
    m_multi->gate.ended(before);
    if (!admit(*t)) {
        m_multi->spare.push_back(std::move(t->easy));
        return;
    }
    // Ahead of those started after it, behind the new host's limits like any request there.
    m_multi->waiting.push_front(std::move(t));
    launchReady();
}

std::vector<TransferResult> HttpTransfers::wait(std::chrono::milliseconds timeout) {
    CURLM *multi = handle();
    std::vector<TransferResult> results = std::exchange(m_multi->ended, {});
    int stillRunning = 0;
    resumePaused();
    launchReady();
    curl_multi_perform(multi, &stillRunning);
    collect(results);
    if (!results.empty())
        return results;
    timeout = untilNextLaunch(timeout);
    // The writer is at the last bytes of what has ended: they are looked at again soon.
    if (!m_multi->finishing.empty())
        timeout = std::min(timeout, std::chrono::milliseconds(1));
    if (!m_multi->paused.empty())
        timeout = std::clamp(m_multi->pacer.untilAvailable(), std::chrono::milliseconds(1), timeout);
    curl_multi_poll(multi, nullptr, 0, int(timeout.count()), nullptr);
    resumePaused();
    launchReady();
    curl_multi_perform(multi, &stillRunning);
    collect(results);
    return results;
}

void HttpTransfers::wakeup() {
    std::lock_guard lock(m_multi->made);
    if (CURLM *multi = m_multi->handle.load(std::memory_order_relaxed))
        curl_multi_wakeup(multi);
    else
        m_multi->wakeAsked = true; // the first wait() returns at once
}

void HttpTransfers::abortAll() {
    for (auto &[easy, transfer] : m_multi->running)
        curl_multi_remove_handle(m_multi->handle.load(std::memory_order_relaxed), easy);
    m_multi->paused.clear();
    m_multi->running.clear(); // each Transfer removes its temporary file as it goes
    m_multi->finishing.clear();
    m_multi->waiting.clear();
    m_multi->ended.clear();
    m_multi->gate.endAll();
}

namespace {

// What libcurl knows of the transfer on `easy` that ended with `code`.
FinishedTransfer finishedOn(CURL *easy, int code) {
    FinishedTransfer f;
    f.curlCode = code;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &f.httpStatus);
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &f.tunnelStatus);
    curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &f.proxyError);
    // A reused connection has no connect time of its own, but it was up.
    curl_off_t connectTime = 0;
    long newConnections = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
    f.connected = connectTime > 0 || newConnections == 0;
    f.serverAnswered = answeredGarbage(easy);
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    f.announced = announced;
    return f;
}

} // namespace

TransferResult HttpTransfers::finish(Transfer &t, int curlCode) {
    CURL *easy = t.easy.get();
    FinishedTransfer f = finishedOn(easy, curlCode);
    f.proxied = t.proxied;
    f.rejectedAs = t.rejectedAs;
    // What the writer met after the last byte was handed to it counts as much as what it met before.
    f.writeError = t.writeError ? t.writeError : t.file.settle();
    f.bytes = t.file.bytes();
    f.caFile = m_options.caFile;
    f.caProblem = m_caProblem;

    TransferResult r;
    r.id = t.id;
    r.bytes = f.bytes;
    r.httpStatus = f.httpStatus;
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0)
        r.retryAfter = std::chrono::seconds(retryAfter);
    TransferEnding ending = endingOf(f);
    if (ending.outcome == TransferOutcome::Saved) {
        r.sha256 = t.file.digest();
        if (const int error = t.file.commit()) {
            r.sha256.clear();
            ending = {TransferOutcome::WriteFailed, error, QString::fromLocal8Bit(std::strerror(error))};
        }
    }
    t.file.drop();
    r.outcome = ending.outcome;
    r.systemError = ending.systemError;
    // A connection that could not be made for want of descriptors says nothing of the server.
    if (long osError = 0; r.systemError == 0 && curlCode != CURLE_OK &&
                          curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) == CURLE_OK &&
                          (osError == EMFILE || osError == ENFILE))
        r.systemError = int(osError);
    r.detail = !ending.detail.isEmpty()
                   ? ending.detail
                   : QString::fromUtf8(*t.errorText ? t.errorText : curl_easy_strerror(CURLcode(curlCode)));
    return r;
}
