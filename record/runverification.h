#pragma once

#include <stop_token>
#include <vector>

#include <QString>

#include "record/downloadplan.h"

class RunRecord;

// One way a run's folder differs from what the record says the run saved.
struct VerifyProblem {
    enum class Kind {
        Missing,        // a saved picture's file is gone
        SizeChanged,    // it is there with another size (or is no longer a plain file)
        ContentChanged, // the same size, other bytes
        Unexpected,     // a file in the run's folder the run never saved
    };
    Kind kind = Kind::Missing;
    QString file;     // absolute
    int gallery = -1; // the picture's place, for a saved picture
    int position = -1;
    qint64 recordedBytes = -1;
    qint64 foundBytes = -1; // -1: not a plain file
};

// A run's saved pictures compared with their files, and its folder with what the run put there.
struct Verification {
    qint64 run = 0; // 0: the record knows no run in that folder
    QString runFolder;
    int pictures = 0;      // saved pictures compared
    int withoutDigest = 0; // of those, recorded before digests were kept: compared by size alone
    std::vector<VerifyProblem> problems; // the run's pictures in run order, then the unexpected files
    bool stopped = false;

    int count(VerifyProblem::Kind kind) const;
    int changed() const {
        return count(VerifyProblem::Kind::SizeChanged) + count(VerifyProblem::Kind::ContentChanged);
    }
    bool allMatch() const { return run > 0 && !stopped && problems.empty(); }
};

// Reads every saved picture of the run in `runFolder` once. The run's own temporary files (a
// picture's "<n>.jpg.part-…") are not unexpected; anything else it never saved is, links included
// (never followed). Throws RecordError when the record cannot be read.
Verification verifyRun(RunRecord &record, const QString &runFolder, std::stop_token stop = {});

// Marks the missing and changed pictures unsaved in the record, so that a retry of the run folder
// fetches them again. Unexpected files are not the run's and are left alone. Answers how many were
// marked. Throws RecordError, also when a path to mark is not one of the shapes this program makes
// (see unshapedPath): then nothing is marked.
// The pictures markForRepair marks: those found missing or changed.
PicturePlaces placesToRepair(const Verification &verification);
int markForRepair(RunRecord &record, const Verification &verification);

// A problem in a few words, e.g. "已改动（大小 4096 → 12 字节）".
QString problemText(const VerifyProblem &problem);
// The kind of a problem in one word: 缺失, 已改动 or 多余.
QString problemKindText(VerifyProblem::Kind kind);
// What the comparison found, in one line.
QString verificationSummary(const Verification &verification);
