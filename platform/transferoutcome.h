#pragma once

#include <optional>

#include <QString>

// How one transfer ended. Everything but `Saved` leaves no file behind.
enum class TransferOutcome {
    Saved,
    Unreachable,       // the server could not be resolved or connected to
    HttpError,         // the final answer was not a 2xx status
    Truncated,         // the body ended before the announced length
    TimedOut,          // too slow for too long after connecting
    ConnectionLost,    // reset or closed with nothing or part of an answer
    NotAPicture,       // an HTML page or an empty body
    TooLarge,          // announced or sent larger than TransferOptions::maxBytes
    Refused,           // not http/https, malformed, or too many redirects
    Untrusted,         // https: the server's certificate failed verification, or caFile is unusable
    WriteFailed,       // the file could not be written or renamed
    ProxyFailed,       // the proxy could not be reached, or refused the request (407, 5xx to CONNECT)
    CookiesUnreadable, // the host's cookie file cannot be read; nothing was asked
};

// What libcurl and the transfer's own checks tell of a transfer that has ended.
struct FinishedTransfer {
    int curlCode = 0;                          // libcurl's CURLcode
    long httpStatus = 0;                       // of the last answer; 0: none
    long tunnelStatus = 0;                     // the proxy's answer to CONNECT; 0: none
    long proxyError = 0;                       // libcurl's CURLproxycode, after CURLE_PROXY
    bool proxied = false;                      // the request went through a proxy
    bool connected = false;                    // a connection was up (made by this transfer, or reused)
    bool serverAnswered = false;               // a server was reached: libcurl knows its address
    std::optional<TransferOutcome> rejectedAs; // by the transfer's checks of the body it received
    int writeError = 0;                        // errno of a failed write to the temporary file
    qint64 bytes = 0;                          // of the body written
    qint64 announced = -1;                     // the Content-Length; -1: none
    QString caFile;                            // the caFile setting; empty: the system's store
    QString caProblem;                         // why caFile could not be used, when it could not
};

struct TransferEnding {
    TransferEnding(TransferOutcome outcome, int systemError = 0, QString detail = {})
        : outcome(outcome), systemError(systemError), detail(std::move(detail)) {}
    TransferEnding(TransferOutcome outcome, QString detail) : outcome(outcome), detail(std::move(detail)) {}

    TransferOutcome outcome;
    int systemError = 0;
    QString detail; // what to say; empty: libcurl's own words
};

// How a transfer ended, from what is known of it. Saved means that the body may be kept; the
// file is still to be put in place.
TransferEnding endingOf(const FinishedTransfer &transfer);
