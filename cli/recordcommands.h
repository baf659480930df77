#pragma once

#include <stop_token>

#include <QString>
#include <QStringList>

#include "record/downloadplan.h"

struct CommandOptions;

// The commands of pelix-cli that read the record of runs: `runs` lists the runs, `show` one
// run's galleries (or pictures), `verify` compares a run's files with the record. They print at
// once and need no event loop, except `verify --repair`, which goes on as a retry.
namespace RecordCommands {
bool isOne(const QString &command); // runs, show or verify

// The options given, as far as these commands care.
struct Given {
    bool tsv = false;
    bool pictures = false;
    bool repair = false;
    bool jobs = false;
    bool catalogue = false;
    bool reuseSaved = false;
};
// Why `args` (the command and what follows it) with these options is not a command; empty when
// it is one.
QString usageProblem(const QStringList &args, const Given &given);

struct Outcome {
    int exit = 0;
    QString retryFolder;       // verify --repair: the run folder to fetch again, with pictures marked
    PicturePlaces repair = {}; // ... and the pictures to fetch: those found missing or changed, only
};
// Runs the command in `options` against `recordFile`, printing to standard output and error. A
// stop request ends a verification between two reads, which then says it was stopped.
Outcome run(const CommandOptions &options, const QString &recordFile, std::stop_token stop = {});
} // namespace RecordCommands
