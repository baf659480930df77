#pragma once

#include <chrono>
#include <memory>
#include <set>

#include <QString>

#include "download/catalogueplan.h"
#include "download/downloadtypes.h"
#include "record/runrecord.h"

// A run's writes to the record, on the run's thread. A run goes on without its record when the
// record cannot be opened or written: the first error is kept for the run to report, and the
// record is let go.
class RecordWriter {
public:
    // Opens the record when it is wanted.
    RecordWriter(const QString &file, bool wanted);
    ~RecordWriter();

    RunRecord *record() const { return m_record.get(); }
    QString error() const { return m_error; }

    // A new run: adds it, and keeps `plan` (a walk of the same galleries the run fetches) to
    // record the galleries ahead of the fetching. Answers the run's id, 0 when not recorded.
    qint64 addRun(const QString &folder, const QString &workingDirectory,
                  std::unique_ptr<CataloguePlan> plan);
    // Runs recorded earlier that this run goes on with: running again, and their state set again
    // at its end.
    void continueRuns(const std::set<qint64> &runs);

    // Records the plan until at least `galleries` galleries are in the record, then on while the
    // time `budget` lasts. A plan the walk cannot read further is left to the fetching, which
    // meets the same fault and reports it.
    void recordPlan(int galleries, std::chrono::microseconds budget);
    // The pictures of the whole plan, once it is all recorded.
    std::optional<int> plannedPictures() const {
        return m_planDone ? std::optional(m_plannedPictures) : std::nullopt;
    }

    void pictureSaved(qint64 run, int gallery, int position, qint64 bytes, const QByteArray &sha256,
                      bool reused, const std::optional<FileStamp> &stamp);
    void pictureFailed(qint64 run, int gallery, int position, const PictureFailure &failure);
    void pictureSuspected(qint64 run, int gallery, int position);
    // Writes what has ended, when enough has gathered or enough time has passed.
    void flushIfDue();
    // Writes what is left and sets the state of every run this one touched. Never throws.
    void finish(RunEnding ending);

private:
    template <class Write> void guarded(Write &&write);

    std::unique_ptr<RunRecord> m_record;
    QString m_error;
    std::set<qint64> m_runs;
    qint64 m_freshRun = 0;
    std::unique_ptr<CataloguePlan> m_plan;
    int m_recordedGalleries = 0;
    int m_plannedPictures = 0;
    bool m_planDone = false;
    std::chrono::steady_clock::time_point m_lastFlush;
};
