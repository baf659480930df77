#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <QString>

#include "download/catalogueplan.h"
#include "download/downloadtypes.h"
#include "record/runrecord.h"

// A run's writes to the record. They go to the record on a thread of their own, with a connection
// of its own, so that the transfers never wait for SQLite: the run's thread hands over each ending
// and goes on, and the plan of a new run is written ahead of the fetching there. The run's thread
// keeps a connection for what it reads (earlier copies, a retry's galleries).
//
// A run goes on without its record when the record cannot be opened or written: the first error
// is kept for the run to report, and the record is let go.
class RecordWriter {
public:
    // Opens the record when it is wanted.
    RecordWriter(const QString &file, bool wanted);
    ~RecordWriter();
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    // The run thread's connection, for reading; none once the record has failed.
    RunRecord *record() const;
    QString error() const;

    // A new run: adds it, and writes `plan` (a walk of the same galleries the run fetches) into
    // the record ahead of the fetching. Answers the run's id, 0 when not recorded.
    qint64 addRun(const QString &folder, const QString &workingDirectory,
                  std::unique_ptr<CataloguePlan> plan);
    // Runs recorded earlier that this run goes on with: running again, and their state set again
    // at its end.
    void continueRuns(const std::set<qint64> &runs);

    // Waits until at least `galleries` galleries of the plan are in the record, the plan has all
    // been written, or it cannot be (the walk cannot read further, which the fetching meets and
    // reports too, or the record failed). False when `stop` was requested first.
    bool awaitPlanned(int galleries, std::stop_token stop);
    // The pictures of the whole plan, once it is all recorded.
    std::optional<int> plannedPictures() const;

    void pictureSaved(qint64 run, int gallery, int position, qint64 bytes, const QByteArray &sha256,
                      bool reused, const std::optional<FileStamp> &stamp);
    void pictureFailed(qint64 run, int gallery, int position, const PictureFailure &failure);
    void pictureSuspected(qint64 run, int gallery, int position);
    // Writes what is left and sets the state of every run this one touched. Never throws.
    void finish(RunEnding ending);
    // How many of the endings and suspicions handed over, in the order they were, are in the record.
    qint64 written() const;

private:
    // An ending, or a saved picture's suspicion, in the order they happened.
    struct Entry {
        enum Kind { Saved, Failed, Suspected } kind;
        qint64 run;
        int gallery, position;
        qint64 bytes;
        QByteArray sha256;
        bool reused;
        std::optional<FileStamp> stamp;
        PictureFailure failure;
    };
    template <class Write> bool guarded(Write &&write);
    void failWith(const QString &error);
    void startWriting();
    void hand(Entry entry);
    void write();
    bool writePlanStretch(RunRecord &record, std::unique_lock<std::mutex> &lock);

    const QString m_file;
    std::unique_ptr<RunRecord> m_record; // the run thread's
    qint64 m_freshRun = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;         // the writer: something to write
    std::condition_variable_any m_progress; // the run thread: plan written, room for endings
    QString m_error;
    bool m_failed = false;
    bool m_abandoned = false; // the run ended without finish()
    std::set<qint64> m_runs;
    std::unique_ptr<CataloguePlan> m_plan; // walked by the writer alone
    int m_recordedGalleries = 0;
    int m_plannedPictures = 0;
    bool m_planEnded = true; // all written, given up, or none to write
    bool m_planDone = false; // all written
    int m_galleriesAwaited = 0;
    std::vector<Entry> m_entries; // handed over, not written yet
    qint64 m_written = 0;
    std::optional<RunEnding> m_finishing;
    std::jthread m_writer;
};
