#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QList>

#include "platform/requestrules.h"

// libcurl's handle types as <curl/curl.h> declares them for its users, so that this header
// need not include it.
typedef void CURL;
typedef void CURLM;
typedef void CURLSH;
struct curl_slist;

// libcurl's global set-up, done once whoever asks first.
void initCurl();

struct EasyDeleter {
    void operator()(CURL *easy) const;
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM *multi) const;
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct ShareDeleter {
    void operator()(CURLSH *share) const;
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct ListDeleter {
    void operator()(curl_slist *list) const;
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// A libcurl list of the lines, in their order; null for none.
HeaderList headerList(const QList<QByteArray> &lines);

// Everything a transfer's handle is set up with for one request: what is the same for every
// transfer of a run, and what the request's host and address choose. libcurl keeps pointers to
// the lists and the blob: they must outlive the request.
struct RequestSetup {
    // The transfer as a whole.
    std::chrono::milliseconds connectTimeout{0};
    long lowSpeedLimit = 0;
    std::chrono::seconds lowSpeedTime{0};
    qint64 maxBytes = 0;
    std::chrono::milliseconds timeLeft{0}; // of the transfer's maxTime
    long bufferSize = 0;
    const QByteArray *authorities = nullptr; // caFile's contents; null: the system's store
    curl_slist *resolve = nullptr;
    // The request.
    QByteArray url;
    QByteArray userAgent;
    QByteArray referer; // empty: none
    curl_slist *headers = nullptr;
    CURLSH *cookies = nullptr; // the host's cookie store; null: no cookies
    QByteArray proxy;          // empty: none
    // Callbacks and their argument.
    void *owner = nullptr;
    size_t (*onHeader)(char *, size_t, size_t, void *) = nullptr;
    size_t (*onBody)(char *, size_t, size_t, void *) = nullptr;
    char *errorBuffer = nullptr; // CURL_ERROR_SIZE bytes
};

// Sets `easy` up for the request from scratch: nothing of an earlier request on the same handle
// (its headers, referer, cookie store, proxy) is left over. Redirects are not followed: the
// caller asks each hop itself.
void setUpRequest(CURL *easy, const RequestSetup &setup);
