#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <QDateTime>
#include <QString>

#include "platform/error.h"
#include "platform/filestamp.h"
#include "record/downloadplan.h"
#include "record/picturefailure.h"
#include "record/runstates.h"

class QSqlDatabase;
class QSqlQuery;
class SqliteStatement;

class RecordError : public std::runtime_error {
public:
    explicit RecordError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// The record of every run: which pictures, from which address, to which file, saved or failed
// and why. An SQLite file in the user's data folder, shared by the window and the command-line
// tool: written in transactions (a run killed midway leaves it whole) with write-ahead logging
// and a busy timeout, so several programs can record at once. One object is one connection,
// used by the thread that made it. Every method throws RecordError when the file cannot be used.
class RunRecord {
public:
    static QString defaultFile(); // $XDG_DATA_HOME/pelix/runs.sqlite

    // ReadOnly: for reading alone, with no write access needed. A record at this program's version
    // is opened read-only; an older one is brought forward first (in one transaction, so never
    // half), or refused with the reason when that cannot be done.
    enum Access { ReadWrite, ReadOnly };
    explicit RunRecord(const QString &file, Access access = ReadWrite);
    ~RunRecord();
    RunRecord(const RunRecord &) = delete;
    RunRecord &operator=(const RunRecord &) = delete;

    // A new run, by this process; answers its id.
    qint64 addRun(const QString &folder, const QString &workingDirectory);
    // A recorded run this process goes on with (a retry): running again until finishRun().
    void resumeRun(qint64 run);
    // Galleries the run plans, with every picture, numbered from `firstSeq` on, in one
    // transaction: a run records its whole plan (a run killed midway can then be completed),
    // a stretch at a time, always ahead of what it fetches.
    void addGalleries(qint64 run, int firstSeq, const std::vector<PlannedGallery> &galleries);
    // How pictures ended; kept until flush(), which writes them in one transaction. `sha256` is
    // the saved file's digest (lower-case hex; empty when not known); `reused` tells a file placed
    // from an earlier run's; `stamp` is the file's as it was when its digest was taken.
    void pictureSaved(qint64 run, int gallery, int position, qint64 bytes, const QByteArray &sha256 = {},
                      bool reused = false, const std::optional<FileStamp> &stamp = {});
    void pictureFailed(qint64 run, int gallery, int position, const PictureFailure &failure);
    // A saved picture suspected to be the host's stand-in for a picture it would not serve: kept,
    // and fetched again by a retry. Written by flush(), after the endings.
    void pictureSuspected(qint64 run, int gallery, int position);
    size_t unflushed() const { return m_pending.size() + m_suspected.size(); }
    void flush();
    // The run's state: "done" when every picture is saved, otherwise as it ended: "incomplete"
    // (completed with pictures unsaved), "stopped" or "failed". A run still "running" in the
    // record without a program behind it was killed.
    void finishRun(qint64 run, RunEnding ending);

    // The run recorded in `folder` (relative to the working directory, or absolute).
    std::optional<qint64> runInFolder(const QString &folder);
    // The newest run that fetched a gallery of this title.
    std::optional<qint64> lastRunWithTitle(const QString &title);
    QString folderOfRun(qint64 run);

    // A gallery of a run with the pictures it has not saved: failed, or never ended (the run was
    // stopped or killed before).
    struct Unsaved {
        qint64 run = 0;
        int gallery = 0; // its place in the run
        PlannedGallery plan;
    };
    // Every gallery of `run` with something unsaved (or saved but suspected to be a stand-in), in
    // run order; only those titled `title` when it is given.
    std::vector<Unsaved> unsaved(qint64 run, const std::optional<QString> &title = {});

    // The pictures of a gallery's newest run, as the record has them: for each position its
    // file, and why when it failed (FailureCode::None when saved or never ended).
    struct PictureState {
        int position = 0;
        QString file;
        QString url;
        using State = PictureStatus;
        using enum PictureStatus;
        State state = Pending;
        PictureFailure failure;
        int gallery = 0;      // its gallery's place in the run
        qint64 bytes = -1;    // of a saved picture
        QByteArray sha256;    // of a saved picture; empty in runs recorded before digests were kept
        bool suspect = false; // saved, but suspected to be the host's stand-in
    };
    std::vector<PictureState> picturesOf(qint64 run, const QString &title);
    // Every picture of the run, gallery by gallery.
    std::vector<PictureState> picturesOfRun(qint64 run);
    // One picture's address as the catalogue has it (its plan is recorded); empty when unknown.
    QString sourceUrlOf(qint64 run, int gallery, int position);

    // Files saved from this address by earlier runs, newest first, with the size and digest they
    // had (the digest empty when not recorded) and their stamp when it was taken. Suspected
    // stand-ins are not among them.
    struct SavedCopy {
        QString file;
        qint64 bytes = 0;
        QByteArray sha256;
        std::optional<FileStamp> stamp;
    };
    std::vector<SavedCopy> savedCopies(const QByteArray &url);

    // The stand-ins the run flagged: one address (as fetched) of each host with each digest.
    struct StandIn {
        QByteArray url;
        QByteArray sha256;
    };
    std::vector<StandIn> standInsOf(qint64 run);

    using RunState = ::RunState;
    struct RunOverview {
        qint64 id = 0;
        QString folder;
        QDateTime started;  // UTC
        QDateTime finished; // UTC; invalid until it ends
        RunState state = RunState::Running;
        int galleries = 0;
        int pictures = 0;
        int saved = 0; // reused and suspected ones included
        int failed = 0;
        int reused = 0;
        int suspect = 0;
    };
    // Every run, newest first.
    std::vector<RunOverview> runs();

    struct GalleryOverview {
        int seq = 0;    // its place in the run
        int number = 0; // in the listing the run started from
        QString title;
        QString folder;
        int pictures = 0;
        int saved = 0;
        int failed = 0;
        int suspect = 0;
    };
    std::vector<GalleryOverview> galleriesOf(qint64 run);

    // Pictures of the run taken for unsaved again, each with why (their file is gone or not what
    // was saved), so that a retry fetches them.
    struct Unsave {
        int gallery = 0;
        int position = 0;
        PictureFailure failure;
    };
    void markUnsaved(qint64 run, const std::vector<Unsave> &pictures);

    // Forgets these runs; their files are left as they are.
    void forgetRuns(const std::vector<qint64> &runs);
    // Forgets the runs whose folder lies below `root` and is gone from the disk.
    int forgetRunsGoneFrom(const QString &root);

private:
    bool openForReading(const QString &file);
    Expected<int> readOnlyVersion(const QString &file, bool unchanging);
    void openForWriting(const QString &file);
    // Runs `write` in one transaction that holds the write lock from its start; rolls back on a throw.
    void writeTransaction(const std::function<void(QSqlDatabase &)> &write);

    QString m_connection;
    // Prepared once, for statements run for every picture.
    std::unique_ptr<SqliteStatement> m_savedCopies, m_addGallery, m_addPicture, m_endPicture, m_flagPicture;
    qint64 prefixOf(QSqlDatabase &db, const QByteArray &prefix);
    std::unordered_map<std::string, qint64> m_prefixes; // url_prefixes, as met
    struct Ending {
        qint64 run;
        int gallery, position;
        bool saved;
        qint64 bytes;
        PictureFailure failure;
        QByteArray sha256;
        bool reused;
        std::optional<FileStamp> stamp;
    };
    std::vector<Ending> m_pending;
    struct Place {
        qint64 run;
        int gallery, position;
    };
    std::vector<Place> m_suspected;
};

// What `use` answers from the record at `file`, opened with `access`; or why the record could not
// be opened or read. The way the layers above take the record: its failures come back as a value.
template <typename Use>
auto withRecord(const QString &file, RunRecord::Access access, Use use)
    -> Expected<std::invoke_result_t<Use, RunRecord &>> {
    try {
        RunRecord record(file, access);
        if constexpr (std::is_void_v<std::invoke_result_t<Use, RunRecord &>>) {
            use(record);
            return {};
        } else {
            return use(record);
        }
    } catch (const RecordError &e) {
        return Error{e.message()};
    }
}
