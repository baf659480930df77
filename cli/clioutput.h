#pragma once

#include <QString>

#include "catalogue/listedgallery.h"

// Texts the command-line front end prints.
namespace CliOutput {
// One line, in UTF-8, to standard output and to standard error.
void out(const QString &line);
void err(const QString &line);

// Text from outside (a title, an address, a reason, a message) as every line of pelix-cli shows
// it, so that nothing in it acts on a terminal or splits a line: a backslash, tab, newline and
// carriage return as \\, \t, \n and \r, and every other control character (U+0000 to U+001F,
// U+007F to U+009F) as \x and two lower-case hex digits, e.g. \x1b for ESC and \x00 for NUL.
QString escaped(const QString &text);
QString tsvLine(const ListedGallery &row); // number<TAB>title<TAB>count
// Columns of a human-readable table: number, count, title.
QString tableLine(const ListedGallery &row, int numberWidth, int countWidth);
QString counters(qsizetype galleries, qint64 pictures);
// A bar of `width` cells for done out of total, e.g. "[#####     ]".
QString progressBar(qint64 done, qint64 total, int width);
} // namespace CliOutput

namespace CliOutput {
// The bar line a terminal shows while pictures come in.
QString progressLine(qint64 done, qint64 total, int galleriesDone, int galleries, double picturesPerSecond);
// One picture that was not saved: gallery number, title, picture number (from 1), address, reason.
QString failureLine(int gallery, const QString &title, int picture, const QString &url,
                    const QString &reason);
// A gallery the run has ended: number<TAB>title<TAB>已保存 N<TAB>失败 N.
QString galleryLine(int number, const QString &title, int saved, int failed);
// A saved picture suspected to be the host's stand-in: gallery number, title, picture number (from
// 1), address.
QString suspectLine(int gallery, const QString &title, int picture, const QString &url);
// The last line of a download or retry; it names the run folder, or says there is none, and the
// suspected stand-ins among the saved pictures when there are some. `planned`, when known, is the
// galleries the run was to fetch, of which a stopped run has done `galleries`.
QString summaryLine(int galleries, int saved, int failed, bool stopped, const QString &runFolder,
                    int suspect = 0, int planned = -1);
// After a stop: the command that fetches what the run in `runFolder` did not get to.
QString goOnLine(const QString &runFolder);
// `text` as one word of a POSIX shell: as it is when nothing in it is special, else in single quotes.
QString shellQuoted(const QString &text);
// A message on standard error, after the program's name.
QString errorLine(const QString &message);
// Why the command ended early: Ctrl-C, or which other stop signal came.
QString interruptedMessage(int signal);
} // namespace CliOutput
