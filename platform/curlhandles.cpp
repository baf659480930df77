#include "platform/curlhandles.h"

#include <mutex>

#include <curl/curl.h>

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void EasyDeleter::operator()(CURL *easy) const {
    curl_easy_cleanup(easy);
}

void MultiDeleter::operator()(CURLM *multi) const {
    curl_multi_cleanup(multi);
}

void ShareDeleter::operator()(CURLSH *share) const {
    curl_share_cleanup(share);
}

void ListDeleter::operator()(curl_slist *list) const {
    curl_slist_free_all(list);
}

HeaderList headerList(const QList<QByteArray> &lines) {
    curl_slist *list = nullptr;
    for (const QByteArray &line : lines)
        if (curl_slist *longer = curl_slist_append(list, line.constData()))
            list = longer;
    return HeaderList(list);
}

namespace {

void setUpTransfer(CURL *easy, const RequestSetup &s) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Each hop is the caller's to ask: with the rule of its own host, nothing of the one before.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // What keeps leftover bytes from passing for an answer.
    curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L);
    // HTTP/2 where TLS lets the server say it speaks it. Then one connection carries every
    // picture from that host: a transfer waits for a connection being set up to tell whether it
    // multiplexes instead of opening another; told HTTP/1.1, the others open their own. Plain
    // http is HTTP/1.1 here, so there is nothing to wait for.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    if (s.authorities) {
        // Alone: the system's folder of authorities would otherwise still be searched. A caFile
        // that could not be read gives a blob without a certificate, so that every https
        // connection fails with CURLE_SSL_CACERT_BADFILE. An https proxy on the same network is
        // vouched for by the same authority.
        curl_blob blob{const_cast<char *>(s.authorities->constData()), size_t(s.authorities->size()),
                       CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(s.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, s.lowSpeedLimit);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(s.lowSpeedTime.count()));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(s.maxBytes));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<qint64>(s.timeLeft.count(), 1)));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, s.resolve);
    // Fewer, larger writes: a typical picture arrives in one or two.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, s.bufferSize);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, s.onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, s.owner);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, s.onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, s.owner);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, s.owner);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.errorBuffer);
}

} // namespace

void setUpRequest(CURL *easy, const RequestSetup &s) {
    // CURLOPT_COOKIEFILE "" below queues a file name that only a transfer's start frees, and a
    // reset leaves it queued: a handle set up again before it started (the next hop of a
    // redirect, a request asked again) would lose it. Emptied first; a shared store keeps its
    // cookies.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_reset(easy);
    setUpTransfer(easy, s);
    curl_easy_setopt(easy, CURLOPT_URL, s.url.constData());
    if (qstrnicmp(s.url.constData(), "https:", 6) == 0)
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, s.userAgent.constData());
    if (!s.referer.isEmpty())
        curl_easy_setopt(easy, CURLOPT_REFERER, s.referer.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, s.headers);
    // A handle keeps its cookie store through a reset: it is always set, or taken away.
    curl_easy_setopt(easy, CURLOPT_SHARE, s.cookies);
    if (s.cookies)
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the cookie engine on, no file of its own
    // The proxy is chosen by the caller, never by libcurl from the environment, so that a failure
    // can be told to be the proxy's.
    curl_easy_setopt(easy, CURLOPT_PROXY, s.proxy.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}
