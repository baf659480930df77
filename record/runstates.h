#pragma once

#include <optional>

#include <QStringView>

// The states the record keeps, each with the one word it is stored and printed as. Every reader
// and writer of the record goes through these tables.

// How a run ended.
enum class RunEnding {
    Completed, // every gallery was dealt with, whatever became of each picture
    Stopped,   // by 停止, Ctrl-C or a signal
    Failed,    // the run could not go on as a whole: `error` says why
};

// How a recorded run stands.
enum class RunState {
    Running,     // its program is fetching now
    Done,        // every picture saved
    Incomplete,  // completed with pictures unsaved
    Stopped,     // by 停止 or a signal
    Failed,      // it could not go on
    Interrupted, // its program died while it ran
};

// How a recorded picture stands; stored as its number.
enum class PictureStatus { Pending = 0, Saved = 1, Failed = 2 };

// The stored word of a run's state ("done", "incomplete", "stopped", "failed", "running",
// "interrupted"), and back; nothing for a word no version wrote.
QStringView runStateWord(RunState state);
std::optional<RunState> runStateOfWord(QStringView word);
// The state a run that ended so is stored with, when not every picture was saved.
RunState unsavedStateOf(RunEnding ending);
// "pending", "saved", "failed", and back.
QStringView pictureStateWord(PictureStatus state);
std::optional<PictureStatus> pictureStateOfWord(QStringView word);
// The state stored as `code`; nothing for a number no version wrote.
std::optional<PictureStatus> pictureStatusOfCode(int code);
