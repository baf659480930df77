/*
 * Supplies a run's galleries one by one, either planned from the catalogue or taken from what the
 * record lists as unsaved. The catalogue source plans each gallery when asked for it. The recorded
 * source gathers everything up front through one of its two factories, both of which pass the
 * galleries through add(), where their paths are checked; next() then just walks the list.
 */
#include "download/gallerysource.h"

#include <QHash>

#include "record/cachelayout.h"

CatalogueSource::CatalogueSource(const std::vector<DownloadRow> &rows, CataloguePlan::PictureLookup pictures,
                                 const QString &runFolder, qint64 recordRun)
    : m_plan(rows, std::move(pictures), runFolder), m_recordRun(recordRun) {}

std::optional<SourcedGallery> CatalogueSource::next() {
    std::optional<PlannedGallery> plan = m_plan.next();
    if (!plan)
        return std::nullopt;
    // Numbers count from 0 in the order galleries are handed out, and a plan that has ended uses
    // none up.
    return SourcedGallery{std::move(*plan), m_recordRun, m_nextSeq++};
}

// A record edited by hand, or by anything else, must not make a retry write elsewhere: the run
// folder, each gallery folder and each file must have the shapes this program gives them.
static void checkShapes(const QString &runFolder, const std::vector<RunRecord::Unsaved> &galleries) {
    const auto refuse = [](const QString &problem) {
        throw RecordError(
            QStringLiteral("下载记录中的路径不在下载文件夹的应有位置，不予重试：%1").arg(problem));
    };
    if (const std::optional<QString> problem = unshapedPath(runFolder))
        refuse(*problem);
    for (const RunRecord::Unsaved &g : galleries) {
        if (const std::optional<QString> problem = unshapedPath(runFolder, g.plan.folder))
            refuse(*problem);
        for (const PlannedPicture &p : g.plan.toFetch)
            if (const std::optional<QString> problem = unshapedPath(runFolder, g.plan.folder, p.file))
                refuse(*problem);
    }
}

// Called even with an empty list, so the run and its folder are noted although nothing of it is
// fetched.
void RecordedSource::add(RunRecord &record, qint64 run, std::vector<RunRecord::Unsaved> galleries) {
    const QString folder = record.folderOfRun(run);
    if (m_runFolder.isEmpty())
        m_runFolder = folder;
    if (!m_runFolders.contains(folder))
        m_runFolders << folder;
    m_runs.insert(run);
    // Checked before any gallery is moved in; a bad path throws, and the factory's half-built
    // source goes with it.
    checkShapes(folder, galleries);
    for (RunRecord::Unsaved &g : galleries)
        m_galleries.push_back(std::move(g));
}

std::unique_ptr<RecordedSource> RecordedSource::ofFolder(RunRecord &record, const QString &runFolder,
                                                         const PicturePlaces &only) {
    const std::optional<qint64> run = record.runInFolder(runFolder);
    if (!run)
        return nullptr;
    std::unique_ptr<RecordedSource> source(new RecordedSource);
    std::vector<RunRecord::Unsaved> galleries = record.unsaved(*run);
    if (!only.empty()) {
        for (RunRecord::Unsaved &g : galleries)
            std::erase_if(g.plan.toFetch, [&](const PlannedPicture &p) {
                // Matched by the gallery's place in the run and the picture's position, so a
                // listed picture that the record does not give as unsaved is not added.
                return !only.contains({g.gallery, p.position});
            });
        // Rows are numbered after this, so if just the run's galleries 2 and 5 remain they become
        // rows 0 and 1, while `gallery` keeps their recorded places.
        std::erase_if(galleries, [](const RunRecord::Unsaved &g) { return g.plan.toFetch.empty(); });
    }
    source->add(record, *run, std::move(galleries));
    // Rows stand for the run's galleries, in its order.
    for (size_t k = 0; k < source->m_galleries.size(); ++k)
        source->m_galleries[k].plan.rows = {int(k)};
    return source;
}

std::unique_ptr<RecordedSource> RecordedSource::ofRows(RunRecord &record,
                                                       const std::vector<DownloadRow> &rows) {
    std::unique_ptr<RecordedSource> source(new RecordedSource);
    QHash<QString, qsizetype> seen; // title → its gallery, -1 when it has nothing to fetch again
    for (const DownloadRow &row : rows) {
        if (auto known = seen.constFind(row.title); known != seen.constEnd()) {
            if (*known >= 0)
                source->m_galleries[size_t(*known)].plan.rows.push_back(row.row);
            continue;
        }
        // Marked before the lookups, so a repeated title with no run or nothing unsaved is skipped
        // without asking the record again.
        seen.insert(row.title, -1);
        const std::optional<qint64> run = record.lastRunWithTitle(row.title);
        if (!run)
            continue;
        std::vector<RunRecord::Unsaved> galleries = record.unsaved(*run, row.title);
        for (RunRecord::Unsaved &g : galleries) {
            g.plan.rows = {row.row};
            // A row without a number leaves the one the record holds.
            if (row.number > 0)
                g.plan.number = row.number;
        }
        const qsizetype first = qsizetype(source->m_galleries.size());
        source->add(record, *run, std::move(galleries));
        // Rows 3 and 7 sharing a title: row 3 adds gallery 0 and stores 0 here, then row 7 finds
        // it and the gallery's rows become {3, 7}.
        if (qsizetype(source->m_galleries.size()) > first)
            seen[row.title] = first;
    }
    return source;
}

std::optional<SourcedGallery> RecordedSource::next() {
    if (m_next >= m_galleries.size())
        return std::nullopt;
    // Copied, not moved out, so pictures() gives the same total however far the run has got.
    const RunRecord::Unsaved &g = m_galleries[m_next++];
    return SourcedGallery{g.plan, g.run, g.gallery};
}

int RecordedSource::pictures() const {
    int total = 0;
    for (const RunRecord::Unsaved &g : m_galleries)
        total += int(g.plan.toFetch.size());
    return total;
}
