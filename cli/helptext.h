#pragma once

#include <QString>
#include <QStringList>

// pelix-cli --help: the commands' forms, then everything in Chinese, then everything in English,
// each block in one language, wrapped at the places a line may break (never inside a word or a
// number) to fit the terminal.
namespace HelpText {
// The help for a terminal `width` columns wide; `jobs` is what --jobs is when it is not given.
QString help(int jobs, int width);
// The columns of `stdout`'s terminal, or $COLUMNS, or 80.
int terminalWidth();
// How many columns `text` takes on a terminal: two for each wide (Chinese) character.
int displayWidth(const QString &text);
// `text` broken into lines of at most `width` columns where a line may break, each line after the
// first indented by `indent` spaces (a word longer than a line stays whole).
QStringList wrapped(const QString &text, int width, int indent = 0);
} // namespace HelpText
