/*
 * Answers questions about the record of past downloads: prints the recorded runs, prints the
 * galleries or pictures of one run, or checks a run's files against the record. The parsed words
 * first pass through usageProblem; run then opens the record, looks up the run of the given folder
 * unless all runs are listed, and hands over to one printing function whose result becomes the
 * exit status. Tables and tab-separated rows are filled in the same loops but order their columns
 * differently. Repair is the one path that opens the record for writing: it marks pictures and
 * returns what a retry must fetch.
 */
#include "cli/recordcommands.h"

#include <cstdio>

#include <QDir>
#include <QFileInfo>

#include "cli/clioutput.h"
#include "cli/command.h"
#include "platform/runlock.h"
#include "record/runhistory.h"
#include "record/runrecord.h"
#include "record/runverification.h"

namespace {

using CliOutput::err;
using CliOutput::out;

// Columns a terminal gives the text: two for each wide (East Asian) character.
int displayWidth(const QString &text) {
    int width = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // The ranges are tested on single UTF-16 units. 组图 counts as 4 columns, and 第 3 张 as 2 + 1
        // + 1 + 1 + 2 = 7.
        const bool wide = (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF) ||
                          (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) ||
                          (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60) ||
                          (u >= 0xFFE0 && u <= 0xFFE6);
        // A surrogate pair is two units: the high one falls in none of the ranges and gives 1, the
        // low one gives 0, so the pair is counted once.
        width += c.isLowSurrogate() ? 0 : wide ? 2 : 1;
    }
    return width;
}

// Right-aligned (numbers) or left-aligned (text) in `width` terminal columns.
QString right(const QString &text, int width) {
    // qMax keeps the number of spaces from going negative when the text is wider than the column;
    // such text is left whole, not cut. In a width of 4, "12" gets two spaces before it.
    return QString(qMax(0, width - displayWidth(text)), u' ') + text;
}
QString left(const QString &text, int width) {
    return text + QString(qMax(0, width - displayWidth(text)), u' ');
}

// A table whose columns are as wide as their widest cell; the last column is not padded.
class Table {
public:
    // The headers become row 0, so they are measured and aligned like the other rows. A row must
    // not have more cells than `numeric` has entries, because print indexes the flags and widths
    // by cell position.
    explicit Table(QStringList headers, QList<bool> numeric)
        : m_numeric(std::move(numeric)), m_rows{std::move(headers)} {}
    void add(QStringList cells) { m_rows << std::move(cells); }
    void print() const {
        // The widths must be known before the first line goes out, hence two passes. Under 失败, 4
        // columns wide, a 7 is printed after three spaces.
        QList<int> widths(m_numeric.size(), 0);
        for (const QStringList &row : m_rows)
            for (qsizetype c = 0; c < row.size(); ++c)
                widths[c] = qMax(widths[c], displayWidth(row[c]));
        for (const QStringList &row : m_rows) {
            // The last cell goes out as it is, since padding would only leave trailing spaces. Its
            // flag in m_numeric therefore has no effect.
            QStringList cells;
            for (qsizetype c = 0; c < row.size(); ++c)
                cells << (c + 1 == row.size() ? row[c]
                          : m_numeric[c]      ? right(row[c], widths[c])
                                              : left(row[c], widths[c]));
            out(cells.join(QStringLiteral("  ")));
        }
    }

private:
    // One flag per column: true aligns it to the right, false to the left.
    QList<bool> m_numeric;
    QList<QStringList> m_rows;
};

QString number(qint64 n) {
    return QString::number(n);
}

// Fields are escaped before they are joined, so the separating tabs themselves stay raw. An empty
// field still keeps its place.
QString tsv(const QStringList &fields) {
    QStringList escaped;
    for (const QString &f : fields)
        escaped << CliOutput::escaped(f);
    return escaped.join(u'\t');
}

// The tab-separated rows have no header and put the state second, while the table has it next to
// last. A column added to one form has to be added to the other by hand.
int listRuns(RunRecord &record, bool asTsv) {
    const std::vector<RunRecord::RunOverview> runs = record.runs();
    Table table({QStringLiteral("开始时间"), QStringLiteral("组图"), QStringLiteral("已保存"),
                 QStringLiteral("失败"), QStringLiteral("复用"), QStringLiteral("疑似占位"),
                 QStringLiteral("结果"), QStringLiteral("下载文件夹")},
                {false, true, true, true, true, true, false, false});
    for (const RunRecord::RunOverview &r : runs) {
        if (asTsv) {
            // The time is converted to local time first, and Qt writes a local time in ISO form
            // without a UTC offset.
            out(tsv({r.started.toLocalTime().toString(Qt::ISODate), runStateKey(r.state), number(r.galleries),
                     number(r.saved), number(r.failed), number(r.reused), number(r.suspect), r.folder}));
            continue;
        }
        table.add({localTimeText(r.started), number(r.galleries), number(r.saved), number(r.failed),
                   number(r.reused), number(r.suspect), runStateText(r.state), CliOutput::escaped(r.folder)});
    }
    const QString counter = QStringLiteral("下载记录：%1 次").arg(number(qint64(runs.size())));
    // With --tsv the count goes to standard error, so that a script reading standard output gets
    // nothing but rows.
    if (asTsv) {
        err(counter);
        return Ok;
    }
    // With no runs the count line stands alone, without a bare header above it.
    if (!runs.empty())
        table.print();
    out(counter);
    return Ok;
}

// The suspect flag wins over the recorded state, so a suspected picture never shows the state it
// was stored with.
QString pictureStateKey(const RunRecord::PictureState &p) {
    if (p.suspect)
        return QStringLiteral("suspect");
    return pictureStateWord(p.state).toString();
}

// Differs from the key in the word for suspects only; the other states read the same in both
// forms.
QString pictureStateText(const RunRecord::PictureState &p) {
    if (p.suspect)
        return QStringLiteral("疑似占位图");
    return pictureStateWord(p.state).toString();
}

int showRun(RunRecord &record, qint64 run, bool asTsv, bool pictures) {
    const std::vector<RunRecord::GalleryOverview> galleries = record.galleriesOf(run);
    if (!pictures) {
        Table table({QStringLiteral("序号"), QStringLiteral("图片"), QStringLiteral("已保存"),
                     QStringLiteral("失败"), QStringLiteral("疑似占位"), QStringLiteral("组图名称")},
                    {true, true, true, true, true, false});
        // The table ends with the title, so its length cannot push the numbers apart. The
        // tab-separated row has the title second and adds the folder.
        for (const RunRecord::GalleryOverview &g : galleries) {
            const QStringList counts{number(g.number), number(g.pictures), number(g.saved), number(g.failed),
                                     number(g.suspect)};
            if (asTsv)
                out(tsv({counts[0], g.title, counts[1], counts[2], counts[3], counts[4], g.folder}));
            else
                table.add(counts + QStringList{CliOutput::escaped(g.title)});
        }
        if (!asTsv && !galleries.empty())
            table.print();
    } else {
        // Pictures refer to their gallery by seq, and this index saves a search for each one. It
        // points into `galleries`, which must not change while the index is in use.
        QHash<int, const RunRecord::GalleryOverview *> bySeq;
        for (const RunRecord::GalleryOverview &g : galleries)
            bySeq.insert(g.seq, &g);
        Table table({QStringLiteral("序号"), QStringLiteral("组图名称"), QStringLiteral("图片"),
                     QStringLiteral("状态"), QStringLiteral("原因"), QStringLiteral("地址"),
                     QStringLiteral("文件")},
                    {true, false, false, false, false, false, false});
        for (const RunRecord::PictureState &p : record.picturesOfRun(run)) {
            // The lookup gives null for a seq that is not among the galleries. The title is then
            // empty and the number is the index plus one, so a p.gallery of 4 shows as 5.
            const RunRecord::GalleryOverview *g = bySeq.value(p.gallery);
            const QString galleryNumber = number(g ? g->number : p.gallery + 1),
                          title = g ? g->title : QString();
            // Only the table puts "-" where there was no failure; the tab-separated row takes
            // failureText's answer as it comes.
            if (asTsv)
                out(tsv({galleryNumber, title, number(p.position + 1), pictureStateKey(p),
                         failureText(p.failure), p.url, p.file}));
            else
                table.add({galleryNumber, CliOutput::escaped(title),
                           QStringLiteral("第 %1 张").arg(p.position + 1), pictureStateText(p),
                           CliOutput::escaped(p.failure.code == FailureCode::None ? QStringLiteral("-")
                                                                                  : failureText(p.failure)),
                           CliOutput::escaped(p.url), CliOutput::escaped(p.file)});
        }
        if (!asTsv)
            table.print();
    }
    // Added up from the galleries and not from the pictures listed, so the total is the same with
    // and without --pictures.
    int total = 0;
    for (const RunRecord::GalleryOverview &g : galleries)
        total += g.pictures;
    const QString counter =
        QStringLiteral("组图数：%1  图片数：%2").arg(number(qint64(galleries.size())), number(total));
    if (asTsv)
        err(counter);
    else
        out(counter);
    return Ok;
}

// Prints one line per problem and a summary, then says how to go on: a filled retryFolder asks for
// a retry, otherwise `exit` is the final answer.
RecordCommands::Outcome verify(RunRecord &record, const QString &folder, bool repair, std::stop_token stop) {
    // Repairing writes the run (marks, then fetches again): not while another program writes it,
    // and nobody else starts writing it meanwhile. The retry that follows takes the lock again.
    const QString shown = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // Declared outside the branch so that it lives until the function returns, through both the
    // check and the marking.
    RunLock lock;
    if (repair) {
        lock = RunLock::take(shown, RunLock::Purpose::Download);
        if (!lock.held()) {
            err(CliOutput::errorLine(QStringLiteral("%1：%2，未作修复").arg(shown, lock.refusal())));
            return {SomeFailed, {}};
        }
    } else if (const QString holder = RunLock::heldBy(shown); !holder.isEmpty()) {
        // Without repair nothing is written, so a run in use only earns a warning and the check
        // goes on.
        err(CliOutput::errorLine(QStringLiteral("%1：%2，它的文件在校验时还在变化").arg(shown, holder)));
    }
    const Verification v = verifyRun(record, folder, stop);
    // Files are shown relative to the run folder. These lines are tab-separated at all times,
    // which is why usageProblem refuses --tsv for verify.
    for (const VerifyProblem &p : v.problems)
        out(tsv({problemKindText(p.kind), QDir(v.runFolder).relativeFilePath(p.file), problemText(p)}));
    out(verificationSummary(v));
    RecordCommands::Outcome outcome;
    outcome.exit = v.allMatch() ? Ok : SomeFailed;
    // The conditions are tested from left to right, so markForRepair is not reached without
    // --repair or after a stop. When it marks nothing, the exit status set above stands.
    if (repair && !v.stopped && markForRepair(record, v) > 0) {
        // What is not the run's stays as it is, and keeps the answer at "not all match".
        outcome.exit = v.count(VerifyProblem::Kind::Unexpected) > 0 ? SomeFailed : Ok;
        outcome.retryFolder = v.runFolder;
        outcome.repair = placesToRepair(v);
    }
    return outcome;
}

} // namespace

// Has to name the same commands that run handles: whatever is neither runs nor show is treated
// there as verify.
bool RecordCommands::isOne(const QString &command) {
    return command == u"runs" || command == u"show" || command == u"verify";
}

// `args` must hold at least the command, as first() needs an element. The checks run in order and
// the first problem found is the one reported.
QString RecordCommands::usageProblem(const QStringList &args, const Given &given) {
    const QString &command = args.first();
    const bool runs = command == u"runs", show = command == u"show", verify = command == u"verify";
    if (runs && args.size() > 1)
        return QStringLiteral("多余的参数：%1").arg(args.mid(1).join(u' '));
    if (!runs && args.size() < 2)
        return QStringLiteral("缺少下载文件夹");
    if (!runs && args.size() > 2)
        return QStringLiteral("多余的参数：%1").arg(args.mid(2).join(u' '));
    if (verify && given.tsv)
        return QStringLiteral("--tsv 只用于 search、runs 和 show");
    if (!show && given.pictures)
        return QStringLiteral("--pictures 只用于 show");
    if (!verify && given.repair)
        return QStringLiteral("--repair 只用于 verify");
    // Only a repair downloads, so `verify --jobs 4` is refused while `verify --repair --jobs 4`
    // passes.
    if (given.jobs && !(verify && given.repair))
        return QStringLiteral("--jobs 只用于 download、retry 和 verify --repair");
    if (given.catalogue || given.reuseSaved)
        return QStringLiteral("%1 不读数据库，只读下载记录").arg(command);
    // args[1] exists here, because the size checks above have already returned for a missing
    // folder.
    if (!runs && args[1].isEmpty())
        return QStringLiteral("下载文件夹为空");
    return QString();
}

// A RecordError thrown anywhere below ends as a message and the Usage status; other exceptions
// pass through to the caller.
RecordCommands::Outcome RecordCommands::run(const CommandOptions &options, const QString &recordFile,
                                            std::stop_token stop) {
    const QString &command = options.command;
    try {
        // Asking about the record never makes one.
        std::unique_ptr<RunRecord> record;
        if (QFileInfo::exists(recordFile))
            record = std::make_unique<RunRecord>(recordFile,
                                                 options.repair ? RunRecord::ReadWrite : RunRecord::ReadOnly);
        if (command == u"runs") {
            if (!record) {
                // For runs, having no record yet is an ordinary answer and ends with Ok. The other
                // two commands name a folder that has to be recorded, so for them it ends with
                // Usage.
                err(QStringLiteral("pelix-cli: 还没有下载记录（%1）").arg(recordFile));
                return {Ok, {}, {}};
            }
            return {listRuns(*record, options.tsv), {}, {}};
        }
        // A missing record file and a folder without a run both give nullopt here, and so the same
        // message.
        const std::optional<qint64> run = record ? record->runInFolder(options.runFolder) : std::nullopt;
        if (!run) {
            err(QStringLiteral("pelix-cli: 没有 %1 的下载记录")
                    .arg(QDir::cleanPath(QFileInfo(options.runFolder).absoluteFilePath())));
            return {Usage, {}, {}};
        }
        if (command == u"show")
            return {showRun(*record, *run, options.tsv, options.pictures), {}, {}};
        return verify(*record, options.runFolder, options.repair, stop);
    } catch (const RecordError &e) {
        err(QStringLiteral("pelix-cli: %1").arg(e.message()));
        return {Usage, {}, {}};
    }
}
