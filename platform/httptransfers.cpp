#include "platform/httptransfers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <curl/curl.h>

namespace {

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
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *problem = QStringLiteral("caFile %1 无法读取：%2").arg(path, systemError(errno));
        return {};
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *problem = QStringLiteral("caFile %1 无法读取：%2").arg(path, systemError(errno));
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        *problem = QStringLiteral("caFile %1 不是普通文件").arg(path);
        return {};
    }
    if (st.st_size > kMaxAuthoritiesBytes) {
        *problem = QStringLiteral("caFile %1 过大，不是证书文件").arg(path);
        return {};
    }
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *problem = QStringLiteral("caFile %1 无法读取：%2").arg(path, systemError(errno));
            return {};
        }
        if (n == 0)
            break; // cut short meanwhile: what there is
        done += n;
    }
    bytes.truncate(done);
    return bytes;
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
    EasyHandle easy;
    QByteArray url;
    QByteArray targetPath;
    QByteArray tempPath; // empty until the first byte of a picture arrives
    int fd = -1;
    qint64 bytes = 0;
    qint64 maxBytes = 0;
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
            ::unlink(tempPath.constData());
        tempPath.clear();
    }

    // Not mkstemp: its files are private to the owner, and a saved picture should get the
    // permissions the user's umask gives any new file.
    bool openFile() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray path =
                targetPath + ".part-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
            fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                tempPath = path;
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
        t->bytes += qint64(length);
        return length;
    }
};

struct HttpTransfers::Multi {
    MultiHandle handle;
    std::unordered_map<CURL *, std::unique_ptr<Transfer>> running;
    std::vector<EasyHandle> spare; // finished handles keep their buffers for the next transfer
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
    CURLM *multi = m_multi->handle.get();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, options.maxConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.maxHostConnections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
}

HttpTransfers::~HttpTransfers() {
    abortAll();
}

size_t HttpTransfers::running() const {
    return m_multi->running.size();
}

void HttpTransfers::start(quint64 id, const QByteArray &url, const QString &filePath) {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->url = url;
    t->targetPath = QFile::encodeName(filePath);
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
    if (qstrnicmp(url.constData(), "https:", 6) == 0)
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    if (!m_options.caFile.isEmpty()) {
        // Alone: the system's folder of authorities would otherwise still be searched. A caFile
        // that could not be read gives a blob without a certificate, so that every https
        // connection, redirects to https included, fails with CURLE_SSL_CACERT_BADFILE.
        curl_blob authorities{m_authorities.data(), size_t(m_authorities.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &authorities);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, m_options.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, m_options.lowSpeedLimit);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(m_options.lowSpeedTime.count()));
    t->maxBytes = m_options.maxBytes;
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_options.maxBytes));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(m_options.maxTime.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Pelix/1.0");
    // Fewer, larger writes: a typical picture arrives in one or two.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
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
    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    std::vector<TransferResult> results;
    auto collect = [&] {
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL *easy = message->easy_handle;
            const int code = message->data.result;
            auto found = m_multi->running.find(easy);
            if (!found->second->resent && poisonedReuse(easy, CURLcode(code))) {
                found->second->askAgainOnFreshConnection(multi);
                continue;
            }
            curl_multi_remove_handle(multi, easy);
            std::unique_ptr<Transfer> t = std::move(found->second);
            m_multi->running.erase(found);
            results.push_back(finish(*t, code));
            m_multi->spare.push_back(std::move(t->easy));
        }
    };
    collect();
    if (!results.empty())
        return results;
    curl_multi_poll(multi, nullptr, 0, int(timeout.count()), nullptr);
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
    m_multi->running.clear(); // each Transfer removes its temporary file as it goes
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
    switch (code) {
    case CURLE_OK:
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return fail(TransferOutcome::Unreachable);
    case CURLE_OPERATION_TIMEDOUT: {
        // A connection that never came up is an unreachable server, not a slow one. A reused
        // connection has no connect time of its own, but it was up.
        curl_off_t connectTime = 0;
        long newConnections = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
        const bool connected = connectTime > 0 || newConnections == 0;
        return fail(connected ? TransferOutcome::TimedOut : TransferOutcome::Unreachable);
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
    if (::rename(t.tempPath.constData(), t.targetPath.constData()) != 0) {
        r.systemError = errno;
        r.detail = systemError(errno);
        return fail(TransferOutcome::WriteFailed);
    }
    t.tempPath.clear();
    r.outcome = TransferOutcome::Saved;
    return r;
}
