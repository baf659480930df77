#pragma once

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QString>

#include "catalogue/listedgallery.h"
#include "platform/httptransfers.h"
#include "record/picturefailure.h"

// What a picture's end means for its row.
enum class PictureResult : quint8 {
    Saved,
    Failed,      // the bar still steps
    Unreachable, // the server could not be reached: the bar does not step
};

PictureResult pictureResultOf(TransferOutcome outcome);

// The progress a gallery ends with, from how it stood after its last picture: failed when any
// picture failed, otherwise done with every picture saved (nothing saved for one without pictures).
GalleryProgress galleryEnd(int pictures, int failed, const GalleryProgress &last);

// Whether a picture failed because the disk (or the user's quota) is full: every further picture
// would fail the same way, so the run cannot go on.
bool meansDiskFull(const TransferResult &result);

struct RetryPolicy {
    int retries = 2;
    std::chrono::milliseconds baseDelay{1000};
    std::chrono::seconds longestRetryAfter{60};
};

// How long to wait before trying a failed picture again, or nothing when it is not worth it.
// Transient failures (timeouts, lost connections, 5xx, 429) are retried with waits that double,
// at least as long as the server's Retry-After; a server that asks for longer than
// longestRetryAfter is taken at its word that it will not serve the picture soon.
std::optional<std::chrono::milliseconds> retryDelay(const TransferResult &result, int retriesDone,
                                                    const RetryPolicy &policy);

// How many transfers a run keeps in flight, and how many connections it keeps open (those in use
// and idle ones to the hosts it has met, for the pictures that follow), when `wanted` transfers
// are asked for and the process may hold `descriptorLimit` descriptors: besides its connection a
// transfer may hold a file being written, its gallery's folder and a name lookup's pipe, and the
// run needs some descriptors of its own (the record, the catalogue reader, the event loop). At
// least one of each.
struct TransferBudget {
    int transfers = 1;
    int connections = 1;
    friend bool operator==(const TransferBudget &, const TransferBudget &) = default;
};
TransferBudget transferBudget(long descriptorLimit, int wanted);

// The address as libcurl takes it, or nothing when it cannot be a picture's address at all: NULL,
// blank, not http or https, or without a host.
std::optional<QByteArray> usableUrl(const std::optional<QString> &text);
// The same answer, always by parsing the address with QUrl, which usableUrl spares the addresses
// already in QUrl's form.
std::optional<QByteArray> usableUrlByQUrl(const std::optional<QString> &text);

// Why a picture was not saved, as the record keeps it: the HTTP status, timed out, refused, not a
// picture, cut short, disk full and so on; and the same in the user's words.
PictureFailure failureOf(const TransferResult &result);
QString failureReason(const TransferResult &result);

// The run folder's name for the n-th try (from 1): the start time, then "-2", "-3", ... when
// another run already has the name.
QString runFolderName(const QString &runName, int attempt);

// Titles as a notice names them: the first ten, and how many there are when there are more.
QString namedGalleries(const QStringList &titles);

struct DownloadSummary;
// The notice at a run's end: its first line says how it ended ("下载完毕！", "下载已停止", or
// why it could not go on), then what happened to the pictures, as many as the run got to.
QString endingText(const DownloadSummary &summary);
