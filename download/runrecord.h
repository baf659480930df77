#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>

#include "download/downloadplan.h"
#include "download/downloadtypes.h"

class QSqlDatabase;
class QSqlQuery;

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

    explicit RunRecord(const QString &file);
    ~RunRecord();
    RunRecord(const RunRecord &) = delete;
    RunRecord &operator=(const RunRecord &) = delete;

    // A new run; answers its id.
    qint64 addRun(const QString &folder, const QString &workingDirectory);
    // Galleries the run plans, with every picture, numbered from `firstSeq` on, in one
    // transaction: a run records its whole plan (a run killed midway can then be completed),
    // a stretch at a time, always ahead of what it fetches.
    void addGalleries(qint64 run, int firstSeq, const std::vector<PlannedGallery> &galleries);
    // How pictures ended; kept until flush(), which writes them in one transaction.
    void pictureSaved(qint64 run, int gallery, int position, qint64 bytes);
    void pictureFailed(qint64 run, int gallery, int position, const QString &reason);
    size_t unflushed() const { return m_pending.size(); }
    void flush();
    // The run's state: "done" when every picture is saved, otherwise as it ended: "incomplete"
    // (completed with pictures unsaved), "stopped" or "failed". A run still "running" in the
    // record without a program behind it was killed.
    void finishRun(qint64 run, RunEnding ending);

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
    // Every gallery of `run` with something unsaved, in run order; only those titled `title`
    // when it is given.
    std::vector<Unsaved> unsaved(qint64 run, const std::optional<QString> &title = {});

    // The pictures of a gallery's newest run, as the record has them: for each position its
    // file, and the reason when it failed (empty when saved or never ended).
    struct PictureState {
        int position = 0;
        QString file;
        QString url;
        enum State { Pending, Saved, Failed } state = Pending;
        QString reason;
    };
    std::vector<PictureState> picturesOf(qint64 run, const QString &title);

    // Files saved from this address by earlier runs, newest first, with the size they had.
    struct SavedCopy {
        QString file;
        qint64 bytes = 0;
    };
    std::vector<SavedCopy> savedCopies(const QByteArray &url);

    // Forgets the runs whose folder lies below `root` and is gone from the disk.
    int forgetRunsGoneFrom(const QString &root);

private:
    // Runs `write` in one transaction that holds the write lock from its start; rolls back on a throw.
    void writeTransaction(const std::function<void(QSqlDatabase &)> &write);

    QString m_connection;
    std::unique_ptr<QSqlQuery> m_savedCopies, m_addGallery, m_addPicture; // prepared once
    struct Ending {
        qint64 run;
        int gallery, position;
        bool saved;
        qint64 bytes;
        QString reason;
    };
    std::vector<Ending> m_pending;
};
