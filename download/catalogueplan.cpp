/*
 * Groups a run's rows by title up front, then builds one gallery per next() call, so a title's
 * pictures are looked up only when the run reaches it.
 */
#include "download/catalogueplan.h"

#include <QHash>

#include "download/downloadrules.h"
#include "record/cachelayout.h"

CataloguePlan::CataloguePlan(const std::vector<DownloadRow> &rows, PictureLookup pictures, QString runFolder)
    : m_pictures(std::move(pictures)), m_runFolder(std::move(runFolder)) {
    QHash<QString, size_t> seen;
    for (const DownloadRow &row : rows) {
        auto it = seen.constFind(row.title);
        if (it == seen.constEnd()) {
            it = seen.insert(row.title, m_titles.size());
            // A row without a number of its own is numbered from its index: row 4 becomes 5.
            m_titles.push_back({row.title, row.number > 0 ? row.number : row.row + 1, {}});
        }
        m_titles[*it].rows.push_back(row.row);
    }
}

std::optional<PlannedGallery> CataloguePlan::next() {
    if (m_next >= m_titles.size())
        return std::nullopt;
    const Title &t = m_titles[m_next];
    // If the lookup throws, m_next has not moved yet, so another call asks for the same title
    // again.
    const std::vector<std::optional<QString>> urls = m_pictures(t.title);
    ++m_next;
    PlannedGallery g;
    g.title = t.title;
    g.number = t.number;
    g.rows = t.rows;
    g.folder = m_runFolder + QLatin1Char('/') + m_namer.folderFor(t.title);
    g.pictures = int(urls.size());
    g.toFetch.reserve(urls.size());
    for (int p = 0; p < int(urls.size()); ++p) {
        PlannedPicture picture;
        picture.position = p;
        // An unusable address keeps its place with an empty url, so later positions and file names
        // do not shift.
        picture.url = usableUrl(urls[size_t(p)]).value_or(QByteArray());
        picture.sourceUrl = urls[size_t(p)].value_or(QString());
        picture.file = g.folder + QLatin1Char('/') + pictureFileName(p);
        g.toFetch.push_back(std::move(picture));
    }
    return g;
}
