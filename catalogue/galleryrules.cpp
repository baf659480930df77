/*
 * Rules for reading the catalogue's count texts, choosing the galleries to list and wording their
 * status. listGalleries() keeps just the entries whose count parseGalleryCount() accepts.
 */
#include "catalogue/galleryrules.h"

#include <limits>

QString GalleryStatus::saved(int position) {
    return QStringLiteral("√ ") + QString::number(position);
}

QString statusText(const GalleryProgress &progress) {
    switch (progress.state) {
    case GalleryProgress::State::Failed:
        return GalleryStatus::failed;
    case GalleryProgress::State::InProgress:
    case GalleryProgress::State::Done:
        // A negative lastSaved means no position to show, and the text falls back to the listed
        // one.
        if (progress.lastSaved >= 0)
            return GalleryStatus::saved(progress.lastSaved);
        break;
    case GalleryProgress::State::NotStarted:
        break;
    }
    return GalleryStatus::listed;
}

// Strips code units up to 32, the space and control characters, from both ends. The result is a
// view into the caller's text, which must outlive it.
static QStringView trimControl(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 32)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 32)
        --end;
    return text.mid(begin, end - begin);
}

// Only ASCII digits pass. Empty or blank text passes too, so parseGalleryCount() tests for that
// separately.
bool isAllDigits(QStringView text) {
    for (QChar c : trimControl(text))
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
    return true;
}

std::optional<qint32> parseGalleryCount(const std::optional<QString> &count) {
    if (!count || !isAllDigits(*count))
        return std::nullopt;
    const QStringView digits = trimControl(*count);
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (QChar c : digits) {
        value = value * 10 + (c.unicode() - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // " 0012 " gives 12; 2147483648 gives no count.
        if (value > std::numeric_limits<qint32>::max())
            return std::nullopt;
    }
    return qint32(value);
}

GalleryListing listGalleries(const std::vector<GalleryEntry> &distinctEntries) {
    GalleryListing listing;
    listing.rows.reserve(distinctEntries.size());
    for (size_t k = 0; k < distinctEntries.size(); ++k) {
        const GalleryEntry &entry = distinctEntries[k];
        const auto count = parseGalleryCount(entry.count);
        if (!count)
            continue;
        // Numbered by place among all entries: if the second of three is skipped, the rows are
        // numbered 1 and 3.
        listing.rows.push_back(ListedGallery{int(k + 1), entry.title, *entry.count, {}});
        listing.pictures += *count;
    }
    return listing;
}
