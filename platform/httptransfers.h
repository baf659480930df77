#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>

#include "platform/bodywriter.h"
#include "platform/foldertree.h"
#include "platform/requestrules.h"
#include "platform/transferoutcome.h"

struct TransferOptions {
    std::chrono::milliseconds connectTimeout{15000};
    long lowSpeedLimit = 1024;             // bytes per second ...
    std::chrono::seconds lowSpeedTime{30}; // ... sustained this long ends the transfer
    long maxRedirects = 5;                 // hops followed; one more is Refused
    long maxConnections = 8;               // open connections in all
    long maxHostConnections = 8;           // pictures fetched from one host at once
    // A larger picture is abandoned, and so is one whose transfer takes longer than maxTime all
    // told, however steadily it arrives.
    qint64 maxBytes = 200LL << 20;
    std::chrono::milliseconds maxTime{600000};
    // A PEM file of the certificate authorities to trust over https, in place of the system's
    // store (empty: the system's). Read once, when the transfers are made; when it cannot be
    // used, https transfers fail saying why.
    QString caFile;

    // What every request carries and how requests to one host are spaced; hostRules change these
    // (and maxHostConnections) for the hosts they name.
    Referer referer;
    QByteArray userAgent = "Pelix/1.0";
    QList<QByteArray> headers;          // "Name: value"
    std::chrono::milliseconds delay{0}; // between the starts of two requests to one host
    // A Netscape cookies.txt, read once when a transfer first needs it and never written. When it
    // cannot be read, the transfers that would send its cookies fail saying why.
    QString cookieFile;
    std::vector<HostRule> hostRules;
    ProxySettings proxy;
    qint64 maxBytesPerSecond = 0; // every transfer's bodies together; 0: no limit
    // Host names pinned to addresses, "host:port:address" as curl's --resolve takes them.
    QList<QByteArray> resolve;
    // Each saved picture's SHA-256, computed from the bytes as they arrive. Off only to measure
    // what the hashing costs.
    bool hashBodies = true;
};

struct TransferResult {
    quint64 id = 0;
    TransferOutcome outcome = TransferOutcome::ConnectionLost; // every ending sets its own
    long httpStatus = 0;
    std::optional<std::chrono::seconds> retryAfter; // as the server asked, when it did
    qint64 bytes = 0;
    QByteArray sha256;   // of a saved picture, lower-case hex; empty when not hashed
    int systemError = 0; // errno of a failed write, open, close or rename
    QString detail;      // libcurl's or the system's words, for logs
};

// Concurrent HTTP(S) downloads into files through one libcurl multi handle, so connections are
// kept alive and reused between transfers. A body streams into a temporary file beside its
// target and is renamed to the target only once it is complete and correct. Redirects are
// followed here, one hop at a time, each hop asked as a first request to its host would be: with
// that host's rule (headers, Referer, cookies) and within its limits, nothing of the host before.
// The body of an answer that is not the picture is read up to 64 KiB (so a small error page
// leaves its connection to serve the next picture), and beyond that the connection is dropped.
// A transfer started while its host already has as many as its limit, or sooner than the host's
// delay after the previous one, waits here, in the order started, until its host is free; the
// bodies of all transfers together are held to maxBytesPerSecond by pausing those that would
// exceed it.
// One thread drives it; only wakeup() may be called from another.
class HttpTransfers {
public:
    explicit HttpTransfers(const TransferOptions &options = {});
    ~HttpTransfers(); // aborts what is still running
    HttpTransfers(const HttpTransfers &) = delete;
    HttpTransfers &operator=(const HttpTransfers &) = delete;

    // Starts fetching `url` (encoded) into `filePath`, or queues it behind its host's limits. The
    // result comes back from wait().
    void start(quint64 id, const QByteArray &url, const QString &filePath);
    // The same into the file `file` of `folder`, which is held open meanwhile: the picture lands
    // in that folder whatever happens to its path.
    void start(quint64 id, const QByteArray &url, std::shared_ptr<const OpenFolder> folder,
               const QString &file);
    size_t running() const; // started and not yet answered by wait(), queued ones included
    // Moves the transfers on, waiting up to `timeout` for something to happen, and answers the
    // transfers that ended meanwhile.
    std::vector<TransferResult> wait(std::chrono::milliseconds timeout);
    void wakeup(); // thread-safe: makes a wait() in progress return now
    // Stops every running transfer and removes its temporary file.
    void abortAll();

    // Loads and sets up libcurl now, for a caller with a thread to spare before its transfers
    // begin (the first transfer does it otherwise). A failure is left for that transfer to meet.
    static void prepare();

    struct Multi;
    struct Transfer;

private:
    struct Aim;
    const Aim &aimOf(const QByteArray &url);
    void *handle(); // libcurl's multi handle, made the first time
    bool admit(Transfer &transfer);
    void launchReady();
    void launch(std::unique_ptr<Transfer> transfer);
    std::chrono::milliseconds untilNextLaunch(std::chrono::milliseconds longest) const;
    void resumePaused();
    void collect(std::vector<TransferResult> &results);
    void finishWritten(std::vector<TransferResult> &results);
    void follow(std::unique_ptr<Transfer> transfer, const QByteArray &url,
                std::vector<TransferResult> &results);
    TransferResult finish(Transfer &transfer, int curlCode);

    // Writes and hashes the bodies off this thread; before the transfers whose files it writes.
    BodyWriter m_writer;
    // options.caFile's contents, which libcurl reads in place: declared before the handles that
    // point to them. When the file cannot be used, empty, and m_caProblem says why.
    QByteArray m_authorities;
    QString m_caProblem;
    std::unique_ptr<Multi> m_multi;
    TransferOptions m_options;
    long m_lowSpeedLimit = 0;
    long m_bufferSize = 0;
    Environment m_environment; // the proxy variables as they were when the transfers were made
};
