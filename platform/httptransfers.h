#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

// How one transfer ended. Everything but `Saved` leaves no file behind.
enum class TransferOutcome {
    Saved,
    Unreachable,    // the server could not be resolved or connected to
    HttpError,      // the final answer was not a 2xx status
    Truncated,      // the body ended before the announced length
    TimedOut,       // too slow for too long after connecting
    ConnectionLost, // reset or closed with nothing or part of an answer
    NotAPicture,    // an HTML page or an empty body
    TooLarge,       // announced or sent larger than TransferOptions::maxBytes
    Refused,        // not http/https, malformed, or too many redirects
    Untrusted,      // https: the server's certificate failed verification, or caFile is unusable
    WriteFailed,    // the file could not be written or renamed
    Aborted,
};

struct TransferOptions {
    std::chrono::milliseconds connectTimeout{15000};
    long lowSpeedLimit = 1024;             // bytes per second ...
    std::chrono::seconds lowSpeedTime{30}; // ... sustained this long ends the transfer
    long maxRedirects = 5;
    long maxConnections = 8;     // open connections in all
    long maxHostConnections = 8; // open connections to one host
    // A larger picture is abandoned, and so is one whose transfer takes longer than maxTime all
    // told, however steadily it arrives.
    qint64 maxBytes = 200LL << 20;
    std::chrono::milliseconds maxTime{600000};
    // A PEM file of the certificate authorities to trust over https, in place of the system's
    // store (empty: the system's). Read once, when the transfers are made; when it cannot be
    // used, https transfers fail saying why.
    QString caFile;
};

struct TransferResult {
    quint64 id = 0;
    TransferOutcome outcome = TransferOutcome::Aborted;
    long httpStatus = 0;
    std::optional<std::chrono::seconds> retryAfter; // as the server asked, when it did
    qint64 bytes = 0;
    int systemError = 0; // errno of a failed write, open, close or rename
    QString detail;      // libcurl's or the system's words, for logs
};

// Concurrent HTTP(S) downloads into files through one libcurl multi handle, so connections are
// kept alive and reused between transfers. A body streams into a temporary file beside its
// target and is renamed to the target only once it is complete and correct.
// One thread drives it; only wakeup() may be called from another.
class HttpTransfers {
public:
    explicit HttpTransfers(const TransferOptions &options = {});
    ~HttpTransfers(); // aborts what is still running
    HttpTransfers(const HttpTransfers &) = delete;
    HttpTransfers &operator=(const HttpTransfers &) = delete;

    // Starts fetching `url` (encoded) into `filePath`. The result comes back from wait().
    void start(quint64 id, const QByteArray &url, const QString &filePath);
    size_t running() const;
    // Moves the transfers on, waiting up to `timeout` for something to happen, and answers the
    // transfers that ended meanwhile.
    std::vector<TransferResult> wait(std::chrono::milliseconds timeout);
    void wakeup(); // thread-safe: makes a wait() in progress return now
    // Stops every running transfer and removes its temporary file.
    void abortAll();

    struct Multi;
    struct Transfer;

private:
    TransferResult finish(Transfer &transfer, int curlCode);

    // options.caFile's contents, which libcurl reads in place: declared before the handles that
    // point to them. When the file cannot be used, empty, and m_caProblem says why.
    QByteArray m_authorities;
    QString m_caProblem;
    std::unique_ptr<Multi> m_multi;
    TransferOptions m_options;
};
