#pragma once

#include <QString>

#include "catalogue/listedgallery.h"

// Texts the command-line front end prints.
namespace CliOutput {
// A field of a TSV line: tab, newline and backslash written as \t, \n and \\.
QString tsvField(const QString &text);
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
// One gallery a download or retry has dealt with: number, title, pictures saved and failed.
QString galleryLine(int number, const QString &title, int saved, int failed);
// The last line of a download or retry; it names the run folder when there is one.
QString summaryLine(int galleries, int saved, int failed, bool stopped, const QString &runFolder);
} // namespace CliOutput
