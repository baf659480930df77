// Found rows to list rows: de-duplication, the count test and the numbering of the list.
// Input: one entry a line, "title<TAB>count", or "title" alone for a NULL count.
#include <limits>
#include <optional>

#include "catalogue/galleryrules.h"
#include "fuzzinput.h"
#include "tests/support/galleryreference.h"

namespace {

// The count test written the slow, obvious way.
std::optional<qint32> referenceCount(const std::optional<QString> &count) {
    // NULL stays apart from zero: a missing count gives no number, while "0" gives 0.
    if (!count)
        return std::nullopt;
    QString s = *count;
    // Code units up to 32 are trimmed at both ends, so control characters go as well as spaces; a
    // count made of nothing else ends up empty and gives no number.
    while (!s.isEmpty() && s.front().unicode() <= 32)
        s.remove(0, 1);
    while (!s.isEmpty() && s.back().unicode() <= 32)
        s.chop(1);
    if (s.isEmpty())
        return std::nullopt;
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    // Leading zeros go before the length test, or "0002147483647" would look too long. One digit
    // is kept, so "000" becomes "0".
    while (s.size() > 1 && s.front() == QLatin1Char('0'))
        s.remove(0, 1);
    const QString max = QString::number(std::numeric_limits<qint32>::max());
    // With equal lengths and digits only, text order is number order: "2147483648" has ten digits
    // like the maximum but sorts after it, so it is refused. What passes fits qint32.
    if (s.size() > max.size() || (s.size() == max.size() && s > max))
        return std::nullopt;
    return qint32(s.toLongLong());
}

// Keeps the first of equal entries, in input order. Counts are compared as text, so "7" and "07"
// under one title stay two entries, as do NULL and an empty count.
std::vector<GalleryEntry> referenceDedupe(const std::vector<GalleryEntry> &entries) {
    std::vector<GalleryEntry> out;
    for (const GalleryEntry &e : entries) {
        bool seen = false;
        for (const GalleryEntry &o : out)
            seen = seen || (o.title == e.title && o.count.has_value() == e.count.has_value() &&
                            (!e.count || *o.count == *e.count));
        if (!seen)
            out.push_back(e);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<GalleryEntry> entries;
    for (const QString &line : fuzzLines(data, size)) {
        // Only the first tab splits: "a<TAB>b<TAB>c" has the count "b<TAB>c", and "a<TAB>" has an
        // empty count, not NULL.
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        if (tab < 0)
            entries.push_back({line, std::nullopt});
        else
            entries.push_back({line.left(tab), line.mid(tab + 1)});
        if (entries.size() >= 500) // the reference de-duplication is quadratic
            break;
    }

    for (const GalleryEntry &e : entries) {
        FUZZ_CHECK(parseGalleryCount(e.count) == referenceCount(e.count), e.count.value_or("NULL"));
        if (parseGalleryCount(e.count))
            FUZZ_CHECK(isAllDigits(*e.count), *e.count);
    }

    const std::vector<GalleryEntry> distinct = dedupeEntries(entries);
    FUZZ_CHECK(distinct == referenceDedupe(entries), QString());

    const GalleryListing listing = listGalleries(distinct);
    // Starting at 0 makes the first row's number at least 1, which the index row.number - 1 below
    // relies on.
    int previous = 0;
    qint64 sum = 0;
    size_t usable = 0;
    for (const GalleryEntry &e : distinct)
        usable += parseGalleryCount(e.count).has_value();
    FUZZ_CHECK(listing.rows.size() == usable, QString());
    for (const ListedGallery &row : listing.rows) {
        // Numbers are positions in distinct and may skip: counts "3", NULL, "5" must give rows 1
        // and 3 and a sum of 8. This check has to come before the lookup, which it keeps in range.
        FUZZ_CHECK(row.number > previous && size_t(row.number) <= distinct.size(), row.title);
        previous = row.number;
        const GalleryEntry &source = distinct[size_t(row.number - 1)];
        FUZZ_CHECK(source.title == row.title && source.count == row.count, row.title);
        const auto count = parseGalleryCount(row.count);
        FUZZ_CHECK(count.has_value(), row.count);
        // Summed in 64 bits, since two counts of 2147483647 already overflow 32.
        sum += *count;
        FUZZ_CHECK(row.progress == GalleryProgress{}, statusText(row.progress));
    }
    FUZZ_CHECK(listing.pictures == sum, QString::number(listing.pictures));
    return 0;
}
