/*
 * Wraps libcurl and HttpTransfers in blocking calls that share no connection: one only tests
 * whether a server can be reached, the other runs a single transfer to its end.
 */
#include "tools/singletransfer.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

bool checkConnection(const QByteArray &url, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        return false;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.constData());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Perform stops once the connection is set up, so no request is sent.
    curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, long(timeout.count()));
    return curl_easy_perform(easy.get()) == CURLE_OK;
}

TransferResult downloadToFile(const QByteArray &url, const QString &filePath,
                              const TransferOptions &options) {
    HttpTransfers transfers(options);
    transfers.start(0, url, filePath);
    // An empty result only means that a second passed, so waiting goes on until the one transfer
    // reports.
    for (;;) {
        std::vector<TransferResult> results = transfers.wait(std::chrono::seconds(1));
        if (!results.empty())
            return results.front();
    }
}
