#pragma once

#include <QString>

// Why a picture was not saved, as the record keeps it: a code, the number that goes with it (an
// HTTP status, an errno) and, only where the words need one, a detail (a path, libcurl's or the
// system's account). The words shown to the user are made from these where they are shown.
enum class FailureCode : int {
    None = 0,
    Unreachable = 1,
    Http = 2, // number: the status
    Truncated = 3,
    TimedOut = 4,
    ConnectionLost = 5,
    NotAPicture = 6,
    TooLarge = 7,
    UnusableAddress = 8,
    Untrusted = 9,    // detail: what was wrong with the certificate or caFile
    WriteFailed = 10, // number: errno; detail: the system's words
    DiskFull = 11,    // number: errno
    ProxyFailed = 12,
    CookiesUnreadable = 13, // detail: the file and why
    Folder = 14,            // detail: the whole message about the gallery's folder
    VerifyMissing = 15,     // found missing by a verification
    VerifyChanged = 16,     // found changed by a verification
    Text = 99,              // an older record's words that name none of the above, kept as the detail
};

struct PictureFailure {
    FailureCode code = FailureCode::None;
    qint64 number = 0;
    QString detail;
    friend bool operator==(const PictureFailure &, const PictureFailure &) = default;
};

// The words for a failure, as the window, its tooltips and pelix-cli show them.
QString failureText(const PictureFailure &failure);
// A failure from the words an older record stored: what they say when they are the words of one
// of the codes (so failureText gives them back exactly), otherwise the words kept as they are.
PictureFailure failureOfText(const QString &text);
