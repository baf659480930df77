#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

#include "catalogue/galleryentry.h"

struct JetValue;

// The catalogue table held in memory, read once and never changed, so any thread may query it.
// It answers the two questions the program asks of the catalogue exactly as the database would:
// the rows whose title holds a keyword, newest pxid first, and the pictures of one gallery in
// the order the table stores them.
class CatalogueIndex {
public:
    static constexpr const char *tableName = "pelix_data";

    // Anything that walks a table as JetTableReader::readRows does.
    using RowSource = std::function<void(const QString &table, const QStringList &columns,
                                         const std::function<void(const JetValue *)> &sink,
                                         const std::function<void(size_t)> &onStart)>;
    // Throws JetError when the table or one of its columns is missing or a row cannot be read,
    // and Cancelled once `stop` is requested.
    static std::shared_ptr<const CatalogueIndex> build(const RowSource &readRows, std::stop_token stop = {});

    size_t rowCount() const { return m_rows.size(); }

    // The distinct (title, count) pairs of the rows whose title holds the keyword, each where it
    // first appears in descending pxid order. The keyword is literal text and letters match
    // without regard to case; the empty keyword matches every non-NULL title.
    std::vector<GalleryEntry> searchGalleries(const QString &keyword) const;
    // Picture URLs of the gallery with exactly this title, in stored order; NULL stays NULL.
    std::vector<std::optional<QString>> picturesOfGallery(const QString &title) const;

private:
    struct Row {
        qint32 title = -1; // index into m_titles; -1 for NULL
        qint32 count = -1; // index into m_counts; -1 for NULL
        quint32 urlOffset = 0;
        quint32 urlLength = kNull;
    };
    static constexpr quint32 kNull = 0xffffffffu;
    struct Building; // the steps of build()

    std::vector<bool> matchingTitles(const QString &keyword) const;
    GalleryEntry entryOf(qint32 title, qint32 count) const;

    std::vector<Row> m_rows;           // stored order
    std::vector<quint32> m_byPxidDesc; // row indices, newest pxid first
    std::vector<QString> m_titles;
    QHash<QString, qint32> m_titleIds;
    std::vector<QString> m_counts;
    std::string m_urlText; // UTF-8
    // Distinct (title, count) pairs in the order they first appear newest-first.
    std::vector<std::pair<qint32, qint32>> m_galleryOrder;
    // Rows of each title in stored order: m_titleRows[m_titleStart[t] .. m_titleStart[t + 1]).
    std::vector<quint32> m_titleStart;
    std::vector<quint32> m_titleRows;
};
