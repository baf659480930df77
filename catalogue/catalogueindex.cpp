/*
 * Turns the table's rows into compact arrays and answers searches from them. Titles and counts are
 * stored once and named by number in each row, and the URLs share one UTF-8 buffer. build() feeds
 * the rows to Building, then sorts them, lists the distinct galleries in that order and groups the
 * rows by title. searchGalleries() filters the gallery list, while picturesOfGallery() goes from
 * the title's number to its group of rows.
 */
#include "catalogue/catalogueindex.h"

#include <algorithm>

#include "catalogue/galleryrules.h"
#include "platform/cancelled.h"
#include "platform/jettable.h"

// An index in the making: rows are added as the table is read, then ordered and grouped.
struct CatalogueIndex::Building {
    // Keys of the ordering column: integers compare as numbers, anything else as text the way the
    // catalogue engine does; NULL is the smallest value, so it comes last newest-first.
    struct OrderKeys {
        std::vector<qint64> numbers;
        std::vector<QString> texts;
        std::vector<unsigned char> kind; // 0 NULL, 1 number, 2 text

        // True when row a belongs before row b. Different kinds are ordered by kind alone: text
        // before numbers before NULL. Equal keys give false both ways, as the sort requires.
        bool greater(quint32 a, quint32 b) const {
            if (kind[a] != kind[b])
                return kind[a] > kind[b];
            if (kind[a] == 1)
                return numbers[a] > numbers[b];
            if (kind[a] == 2)
                return texts[a].compare(texts[b], Qt::CaseInsensitive) > 0;
            return false;
        }
    };

    explicit Building(CatalogueIndex &index) : ix(index) {}

    CatalogueIndex &ix;
    OrderKeys keys;
    QHash<QString, qint32> countIds;
    bool allNumeric = true;

    void reserve(size_t rows) {
        ix.m_rows.reserve(rows);
        keys.kind.reserve(rows);
        keys.numbers.reserve(rows);
    }

    // A value that is neither NULL nor an integer must have its text set. kind and numbers grow by
    // one entry for each row, so a row index works in both; texts is only stretched when a text
    // key arrives.
    void addKey(const JetValue &v) {
        if (v.isNull) {
            keys.kind.push_back(0);
            keys.numbers.push_back(0);
        } else if (v.isInteger) {
            keys.kind.push_back(1);
            keys.numbers.push_back(v.integer);
        } else {
            allNumeric = false;
            keys.kind.push_back(2);
            keys.numbers.push_back(0);
            keys.texts.resize(keys.kind.size());
            keys.texts.back() = *v.text;
        }
    }

    // The number of `text` among `texts`, added when new.
    static qint32 idOf(const QString &text, QHash<QString, qint32> &ids, std::vector<QString> &texts) {
        // An id is the text's position in `texts`, so the map and the vector have to grow
        // together. Texts differing only in letter case get separate ids.
        auto it = ids.constFind(text);
        if (it == ids.constEnd()) {
            it = ids.insert(text, qint32(texts.size()));
            texts.push_back(text);
        }
        return it.value();
    }

    // pxid, pxtitle, pxallnum, pximg
    void addRow(const JetValue *v) {
        // The values must come in the order of the columns listed in build(). The key is stored at
        // the index this row is about to get in m_rows.
        addKey(v[0]);
        Row row;
        if (!v[1].isNull)
            row.title = idOf(*v[1].text, ix.m_titleIds, ix.m_titles);
        if (!v[2].isNull)
            row.count = idOf(*v[2].text, countIds, ix.m_counts);
        if (!v[3].isNull) {
            const QByteArray url = v[3].text->toUtf8();
            row.urlOffset = quint32(ix.m_urlText.size());
            // An empty URL is stored with length 0, which keeps it apart from NULL, whose length
            // stays kNull.
            row.urlLength = quint32(url.size());
            ix.m_urlText.append(url.constData(), size_t(url.size()));
        }
        ix.m_rows.push_back(row);
    }

    void shrink() {
        ix.m_rows.shrink_to_fit();
        ix.m_urlText.shrink_to_fit();
        // Rows after the last text key have no entry in texts yet; this brings it to the length of
        // kind.
        if (!allNumeric)
            keys.texts.resize(keys.kind.size());
        for (QString &t : ix.m_titles)
            t.squeeze();
    }

    void sortByPxid() {
        const auto n = quint32(ix.m_rows.size());
        ix.m_byPxidDesc.resize(n);
        for (quint32 i = 0; i < n; ++i)
            ix.m_byPxidDesc[i] = i;
        // Equal keys keep stored order.
        if (allNumeric)
            std::stable_sort(ix.m_byPxidDesc.begin(), ix.m_byPxidDesc.end(), [&](quint32 a, quint32 b) {
                // Keys 5, NULL, 9, 5 in rows 0 to 3 give the order 2, 0, 3, 1. With no text among
                // the keys, texts is not needed.
                if (keys.kind[a] != keys.kind[b])
                    return keys.kind[a] > keys.kind[b];
                return keys.numbers[a] > keys.numbers[b];
            });
        else
            std::stable_sort(ix.m_byPxidDesc.begin(), ix.m_byPxidDesc.end(),
                             [&](quint32 a, quint32 b) { return keys.greater(a, b); });
    }

    // Needs m_byPxidDesc, so sortByPxid() has to run first. Rows with a NULL title are left out,
    // which lets searches use the title number as an index unchecked.
    void listGalleries() {
        std::vector<std::pair<qint32, qint32>> pairs;
        pairs.reserve(ix.m_rows.size());
        for (quint32 r : ix.m_byPxidDesc)
            if (ix.m_rows[r].title >= 0)
                pairs.emplace_back(ix.m_rows[r].title, ix.m_rows[r].count);
        ix.m_galleryOrder = keepFirstOccurrences(pairs, [](const std::pair<qint32, qint32> &p) {
            // Packs the pair into one number that no other pair shares: title in the upper half,
            // count plus one in the lower. A NULL count, -1, becomes 0, and count number 0 becomes
            // 1.
            return (quint64(quint32(p.first)) << 32) | quint32(p.second + 1);
        });
    }

    void groupRowsByTitle() {
        // A counting sort. For rows with titles 0, 1, 0 the tallies are 0, 2, 1, each one slot
        // late; the running sum makes them 0, 2, 3, so title 0 owns slots 0 and 1 and title 1 owns
        // slot 2. The extra last entry is the total, and is there even with no titles.
        ix.m_titleStart.assign(ix.m_titles.size() + 1, 0);
        for (const Row &row : ix.m_rows)
            if (row.title >= 0)
                ++ix.m_titleStart[size_t(row.title) + 1];
        for (size_t t = 1; t < ix.m_titleStart.size(); ++t)
            ix.m_titleStart[t] += ix.m_titleStart[t - 1];
        ix.m_titleRows.resize(ix.m_titleStart.back());
        // The next free slot of each title. It is a copy because m_titleStart has to keep the
        // starts; going through the rows in ascending order keeps each group in stored order.
        std::vector<quint32> fill(ix.m_titleStart.begin(), ix.m_titleStart.end() - 1);
        for (quint32 r = 0; r < quint32(ix.m_rows.size()); ++r)
            if (ix.m_rows[r].title >= 0)
                ix.m_titleRows[fill[size_t(ix.m_rows[r].title)]++] = r;
    }
};

std::shared_ptr<const CatalogueIndex> CatalogueIndex::build(const RowSource &readRows, std::stop_token stop) {
    auto checkStop = [&stop] {
        if (stop.stop_requested())
            throw Cancelled();
    };
    auto index = std::shared_ptr<CatalogueIndex>(new CatalogueIndex);
    Building building(*index);
    const QStringList columns{QStringLiteral("pxid"), QStringLiteral("pxtitle"), QStringLiteral("pxallnum"),
                              QStringLiteral("pximg")};
    // `stop` is not looked at during the reading unless the row source does so itself. The row
    // count only reserves memory, so a wrong one does not change the result.
    readRows(
        QString::fromLatin1(tableName), columns, [&](const JetValue *v) { building.addRow(v); },
        [&](size_t rows) { building.reserve(rows); });
    building.shrink();
    checkStop();
    building.sortByPxid();
    checkStop();
    building.listGalleries();
    building.groupRowsByTitle();
    return index;
}

std::vector<bool> CatalogueIndex::matchingTitles(const QString &keyword) const {
    // One flag for each distinct title, so a title shared by many rows is compared once. An empty
    // keyword sets them all at the start.
    std::vector<bool> match(m_titles.size(), keyword.isEmpty());
    if (!keyword.isEmpty())
        for (size_t t = 0; t < m_titles.size(); ++t)
            match[t] = m_titles[t].contains(keyword, Qt::CaseInsensitive);
    return match;
}

// `title` must be a real number, not -1; a count of -1 becomes an entry without a count.
GalleryEntry CatalogueIndex::entryOf(qint32 title, qint32 count) const {
    GalleryEntry entry{m_titles[size_t(title)], std::nullopt};
    if (count >= 0)
        entry.count = m_counts[size_t(count)];
    return entry;
}

std::vector<GalleryEntry> CatalogueIndex::searchGalleries(const QString &keyword) const {
    // Every row of a pair carries the same title, so a pair matches as a whole, and filtering
    // the pairs in first-appearance order gives what de-duplicating the matching rows would.
    const std::vector<bool> match = matchingTitles(keyword);
    std::vector<GalleryEntry> out;
    for (const auto &[title, count] : m_galleryOrder)
        if (match[size_t(title)])
            out.push_back(entryOf(title, count));
    return out;
}

std::vector<std::optional<QString>> CatalogueIndex::picturesOfGallery(const QString &title) const {
    std::vector<std::optional<QString>> urls;
    // An exact, case-sensitive lookup, unlike the keyword search; an unknown title gives an empty
    // list.
    const auto it = m_titleIds.constFind(title);
    if (it == m_titleIds.constEnd())
        return urls;
    const auto t = size_t(it.value());
    for (quint32 i = m_titleStart[t]; i < m_titleStart[t + 1]; ++i) {
        const Row &row = m_rows[m_titleRows[i]];
        if (row.urlLength == kNull)
            urls.emplace_back(std::nullopt);
        else
            urls.emplace_back(QString::fromUtf8(m_urlText.data() + row.urlOffset, qsizetype(row.urlLength)));
    }
    return urls;
}
