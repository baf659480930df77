#include "download/downloadrules.h"

#include <algorithm>
#include <cerrno>

#include "catalogue/listedgallery.h"

PictureResult pictureResultOf(TransferOutcome outcome) {
    switch (outcome) {
    case TransferOutcome::Saved:
        return PictureResult::Saved;
    case TransferOutcome::Unreachable:
        return PictureResult::Unreachable;
    default:
        return PictureResult::Failed;
    }
}

QString galleryStatus(int pictures, int failed) {
    if (pictures == 0)
        return GalleryStatus::listed;
    if (failed > 0)
        return GalleryStatus::failed;
    return GalleryStatus::saved(pictures - 1);
}

bool meansDiskFull(const TransferResult &result) {
    return result.outcome == TransferOutcome::WriteFailed &&
           (result.systemError == ENOSPC || result.systemError == EDQUOT);
}

static bool isTransient(const TransferResult &result) {
    switch (result.outcome) {
    case TransferOutcome::TimedOut:
    case TransferOutcome::ConnectionLost:
    case TransferOutcome::Truncated:
        return true;
    case TransferOutcome::HttpError:
        return result.httpStatus == 429 || (result.httpStatus >= 500 && result.httpStatus < 600);
    default:
        return false;
    }
}

std::optional<std::chrono::milliseconds> retryDelay(const TransferResult &result, int retriesDone,
                                                    const RetryPolicy &policy) {
    if (retriesDone >= policy.retries || !isTransient(result))
        return std::nullopt;
    if (result.retryAfter && *result.retryAfter > policy.longestRetryAfter)
        return std::nullopt;
    std::chrono::milliseconds delay = policy.baseDelay * (1LL << std::min(retriesDone, 20));
    if (result.retryAfter)
        delay = std::max<std::chrono::milliseconds>(delay, *result.retryAfter);
    return delay;
}
