/*
 * Maps run and picture states to their stored words and back by searching two constant tables, so
 * a single row serves both directions. Words match exactly, case included, and an unmatched one
 * gives nothing.
 */
#include "record/runstates.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<RunState, QStringView>, 6> kRunWords{{
    {RunState::Running, u"running"},
    {RunState::Done, u"done"},
    {RunState::Incomplete, u"incomplete"},
    {RunState::Stopped, u"stopped"},
    {RunState::Failed, u"failed"},
    {RunState::Interrupted, u"interrupted"},
}};

constexpr std::array<std::pair<PictureStatus, QStringView>, 3> kPictureWords{{
    {PictureStatus::Pending, u"pending"},
    {PictureStatus::Saved, u"saved"},
    {PictureStatus::Failed, u"failed"},
}};

template <class Table, class State> QStringView wordIn(const Table &table, State state) {
    for (const auto &[s, word] : table)
        if (s == state)
            return word;
    return {};
}

// State comes first among the template parameters because it occurs only in the return type:
// callers name it, and Table is deduced.
template <class State, class Table> std::optional<State> stateIn(const Table &table, QStringView word) {
    for (const auto &[s, w] : table)
        if (w == word)
            return s;
    return std::nullopt;
}

} // namespace

QStringView runStateWord(RunState state) {
    return wordIn(kRunWords, state);
}

std::optional<RunState> runStateOfWord(QStringView word) {
    return stateIn<RunState>(kRunWords, word);
}

RunState unsavedStateOf(RunEnding ending) {
    switch (ending) {
    case RunEnding::Stopped:
        return RunState::Stopped;
    case RunEnding::Failed:
        return RunState::Failed;
    // Completed leaves the switch and becomes Incomplete, not Done, because the caller has already
    // found pictures unsaved.
    case RunEnding::Completed:
        break;
    }
    return RunState::Incomplete;
}

QStringView pictureStateWord(PictureStatus state) {
    return wordIn(kPictureWords, state);
}

std::optional<PictureStatus> pictureStateOfWord(QStringView word) {
    return stateIn<PictureStatus>(kPictureWords, word);
}

// Looks the number up instead of casting it: 1 gives Saved, while 3 gives nothing rather than a
// value outside the enum.
std::optional<PictureStatus> pictureStatusOfCode(int code) {
    for (const auto &[state, word] : kPictureWords)
        if (int(state) == code)
            return state;
    return std::nullopt;
}
