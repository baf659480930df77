#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QString>
#include <QStringList>

#include "download/catalogueplan.h"
#include "download/downloadtypes.h"
#include "record/downloadplan.h"
#include "record/runrecord.h"

// A gallery as a run fetches it, with where the record keeps its pictures.
struct SourcedGallery {
    PlannedGallery plan;
    qint64 recordRun = 0; // 0: the run is not recorded
    int recordSeq = 0;    // the gallery's place in that run
};

// Where a run's galleries come from, one at a time and in the order they are fetched.
class GallerySource {
public:
    virtual ~GallerySource() = default;
    // The next gallery, or nothing after the last. May throw what reading its pictures throws.
    virtual std::optional<SourcedGallery> next() = 0;
    // Whether a gallery's folder may hold partial files of an earlier, interrupted attempt.
    virtual bool continuesEarlierRun() const = 0;
};

// The galleries of new run, from the catalogue.
class CatalogueSource : public GallerySource {
public:
    CatalogueSource(const std::vector<DownloadRow> &rows, CataloguePlan::PictureLookup pictures,
                    const QString &runFolder, qint64 recordRun);
    std::optional<SourcedGallery> next() override;
    bool continuesEarlierRun() const override { return false; }

private:
    CataloguePlan m_plan;
    qint64 m_recordRun;
    int m_nextSeq = 0;
};

// What recorded runs did not save (failed, or never ended because the run was stopped or
// killed), gallery by gallery, into the same files. Every path comes from the record, so each is
// checked to have the shape this program makes (see unshapedPath) before anything is fetched.
class RecordedSource : public GallerySource {
public:
    // Every gallery of the run recorded in `runFolder`, numbered as its listing numbered them;
    // with `only`, just those of its pictures. Nothing when the record knows no such run. Throws
    // RecordError, also for a record whose paths are not the shapes this program makes.
    static std::unique_ptr<RecordedSource> ofFolder(RunRecord &record, const QString &runFolder,
                                                    const PicturePlaces &only = {});
    // The newest recorded run of each row's title; both rows of a title listed twice show it.
    static std::unique_ptr<RecordedSource> ofRows(RunRecord &record, const std::vector<DownloadRow> &rows);

    std::optional<SourcedGallery> next() override;
    bool continuesEarlierRun() const override { return true; }

    QString runFolder() const { return m_runFolder; } // the first run's, when there are several
    const QStringList &runFolders() const { return m_runFolders; }
    const std::set<qint64> &runs() const { return m_runs; }
    int pictures() const; // to fetch in all

private:
    void add(RunRecord &record, qint64 run, std::vector<RunRecord::Unsaved> galleries);

    std::vector<RunRecord::Unsaved> m_galleries;
    size_t m_next = 0;
    QString m_runFolder;
    QStringList m_runFolders;
    std::set<qint64> m_runs;
};
