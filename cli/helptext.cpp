/*
 * Makes the help text and fits it to a number of columns. help() wraps the command forms, then
 * adds the Chinese text and the English one, which build their lists with entries() and their
 * closing notes with paragraph(); both go through wrapped(), the one place where lines are broken.
 * Widths are terminal columns as displayWidth() counts them, not string lengths, because a Chinese
 * character takes two. help() does not call terminalWidth() itself, so the caller passes the width
 * in.
 */
#include "cli/helptext.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QTextBoundaryFinder>

namespace HelpText {

namespace {

// Tells whether a code point takes two columns, by inclusive ranges. 命 (U+547D) lies in the second
// range and is wide, U+303F is cut out of that range, and an ASCII letter is in none of them.
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

struct Entry {
    const char *term;
    QString text;
};

// A term and its description, the descriptions of a list in one column.
QString entries(const QList<Entry> &list, int width) {
    // Two blanks before the longest term and two after it: "--catalogue FILE" has 16 columns, so
    // the options' descriptions start after 20, while the commands, with "download" as the
    // longest, use 12.
    int column = 0;
    for (const Entry &e : list)
        column = std::max(column, 2 + displayWidth(QString::fromUtf8(e.term)) + 2);
    QString out;
    for (const Entry &e : list) {
        const QString term = QStringLiteral("  ") + QString::fromUtf8(e.term);
        // Padded by display width, so "  search" gets 4 blanks to reach 12. No term comes closer
        // than two columns to `column`, so the number of blanks stays positive.
        const QString lead = term + QString(column - displayWidth(term), u' ');
        out += wrapped(lead + e.text, width, column).join(u'\n') + u'\n';
    }
    return out;
}

QString paragraph(const QString &text, int width) {
    return wrapped(text, width).join(u'\n') + u'\n';
}

QString chinese(int jobs, int width) {
    QString out = QStringLiteral("命令：\n");
    // Both languages list the same commands and options, so a change to one list belongs in the
    // other too.
    out += entries(
        {{"search", QStringLiteral("列出标题含有关键词的组图，与窗口中“查询”相同（\"\" 列出全部）。")},
         {"download", QStringLiteral("下载找到的每个组图的全部图片到工作目录中的 CaChe/<时间>/。")},
         {"retry",
          QStringLiteral("重新下载某次下载中没有保存的图片（失败的，或被中断的），写入原来的文件。")},
         {"runs", QStringLiteral("列出下载记录中的每次下载，最新的在前。")},
         {"show", QStringLiteral("列出某次下载的组图；加 --pictures 列出每张图片的状态、原因、地址和文件。")},
         {"verify", QStringLiteral("按下载记录校验某次下载的文件：缺失、已改动（大小或校验值）和多余的文件；"
                                   "加 --repair 只把缺失和已改动的图片重新下载到原来的文件"
                                   "（失败的图片由 retry 重新下载）。")}},
        width);
    out += QStringLiteral("\n选项：\n");
    out += entries(
        {{"--catalogue FILE", QStringLiteral("数据库文件（默认：程序旁边的 data.mdb，没有时用 "
                                             "${XDG_DATA_HOME:-~/.local/share}/pelix/data.mdb）")},
         {"--tsv", QStringLiteral("search 每行一个组图：序号<TAB>名称<TAB>数量，计数写到标准错误；"
                                  "runs、show 每行一条，字段以 TAB 分隔")},
         {"--pictures", QStringLiteral("show：列出每张图片")},
         {"--repair", QStringLiteral("verify：重新下载缺失和已改动的图片")},
         {"--jobs N",
          QStringLiteral("同时下载的图片数（默认 %1，即 pelix.conf 中的 maxTransfers）").arg(jobs)},
         {"--reuse-saved", QStringLiteral("以前从同一地址下载过的图片直接取用，不再下载")},
         {"--proxy URL", QStringLiteral("经由代理服务器下载（http://、https://、socks5://、socks5h://，"
                                        "可带用户名和密码），代替 pelix.conf 和环境变量中的代理")},
         {"-h, --help", QStringLiteral("显示帮助")},
         {"-v, --version", QStringLiteral("显示版本")}},
        width);
    // The fields named here are those of CliOutput::failureLine(), in its order.
    out +=
        u'\n' +
        paragraph(QStringLiteral(
                      "每张失败的图片写一行到标准错误：失败<TAB>序号<TAB>组图<TAB>第 N 张<TAB>地址<TAB>原因"),
                  width);
    // The codes are those of cli/command.h: 0, 1 and 2 from Exit, and the rest from
    // interruptedExit(), which gives 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for SIGTERM.
    out += u'\n' +
           paragraph(QStringLiteral(
                         "退出状态：0 全部成功；1 有图片失败；2 用法错误、数据库错误或没有下载记录；"
                         "130 被 Ctrl-C 中断（其他停止信号：128 + 信号编号，如 SIGTERM 143、SIGHUP 129）。"
                         "verify：0 全部一致，1 有缺失、已改动或多余的文件，2 没有这次下载的记录；"
                         "verify --repair：0 修复后全部一致。"),
                     width);
    return out;
}

QString english(int jobs, int width) {
    QString out = QStringLiteral("Commands:\n");
    out += entries(
        {{"search", QStringLiteral("lists the galleries whose title holds KEYWORD (\"\" lists all).")},
         {"download", QStringLiteral("downloads every picture of them into CaChe/<run>/ in the working "
                                     "directory.")},
         {"retry", QStringLiteral("fetches again what the run in RUN_FOLDER did not save (failed, or never "
                                  "reached), into the same files.")},
         {"runs", QStringLiteral("lists every recorded run, newest first.")},
         {"show", QStringLiteral("lists the galleries (with --pictures, every picture) of the run in "
                                 "RUN_FOLDER.")},
         {"verify", QStringLiteral("compares the run's files with the record: missing, changed (size or "
                                   "SHA-256) and extra files; --repair fetches again the missing and "
                                   "changed pictures only (pictures that failed are retry's).")}},
        width);
    out += QStringLiteral("\nOptions:\n");
    out += entries(
        {{"--catalogue FILE", QStringLiteral("the catalogue (default: data.mdb beside the program, else "
                                             "${XDG_DATA_HOME:-~/.local/share}/pelix/data.mdb)")},
         {"--tsv", QStringLiteral("search: one gallery a line, number<TAB>title<TAB>count, the counters on "
                                  "standard error; runs, show: one line each, fields separated by tabs")},
         {"--pictures", QStringLiteral("show: every picture")},
         {"--repair", QStringLiteral("verify: fetch the missing and changed pictures again")},
         {"--jobs N",
          QStringLiteral("pictures in flight at once (default %1, maxTransfers in pelix.conf)").arg(jobs)},
         {"--reuse-saved", QStringLiteral("place a picture saved earlier from the same address instead of "
                                          "fetching it")},
         {"--proxy URL", QStringLiteral("fetch through this proxy (http://, https://, socks5://, socks5h://, "
                                        "with user:password@ if it asks), in place of pelix.conf's and the "
                                        "environment's")},
         {"-h, --help", QStringLiteral("this help")},
         {"-v, --version", QStringLiteral("the version")}},
        width);
    // 失败 and 第 N 张 stay in Chinese, since CliOutput::failureLine() prints them so whatever the
    // reader's language.
    out += u'\n' + paragraph(QStringLiteral("Each picture that failed is a line on standard error: "
                                            "失败<TAB>number<TAB>gallery<TAB>第 N 张<TAB>address<TAB>reason"),
                             width);
    out += u'\n' + paragraph(QStringLiteral(
                                 "Exit status: 0 all saved; 1 some picture failed; 2 a usage or "
                                 "catalogue error, or no record of the run; 130 after Ctrl-C (other stop "
                                 "signals: 128 + the signal's number, as SIGTERM 143, SIGHUP 129). verify: 0 "
                                 "all match, 1 missing, changed or extra files, 2 no record of the run; "
                                 "verify --repair: 0 when the files match after the repair."),
                             width);
    return out;
}

} // namespace

int displayWidth(const QString &text) {
    int columns = 0;
    // Goes by code points, so a character above U+FFFF, stored as two UTF-16 units, is counted
    // once. "命令：" comes to 6.
    for (const char32_t c : text.toUcs4())
        columns += isWide(c) ? 2 : 1;
    return columns;
}

// Adds pieces to a line until the next would not fit, then starts a new line with `indent` blanks.
// A piece wider than the line is not split and sticks out, and an empty text gives no lines.
QStringList wrapped(const QString &text, int width, int indent) {
    const auto withoutTrailingSpaces = [](QString t) {
        while (t.endsWith(u' '))
            t.chop(1);
        return t;
    };
    QStringList lines;
    QString line;
    int lineWidth = 0;
    bool content = false; // the line holds a piece of the text
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    for (qsizetype from = 0; from < text.size();) {
        qsizetype to = breaks.toNextBoundary();
        // Between Chinese characters a line may break anywhere Unicode allows; in a run of Latin
        // letters, digits and signs ("--repair", "data.mdb", "600000") only at its spaces.
        while (to > 0 && to < text.size() && !text.at(to - 1).isSpace() &&
               !isWide(text.at(to - 1).unicode()) && !isWide(text.at(to).unicode()))
            to = breaks.toNextBoundary();
        // toNextBoundary() answers -1 when no boundary is left; the rest of the text is then the
        // last piece and the loop ends.
        if (to < 0)
            to = text.size();
        // Up to the next place a line may break, with the spaces after it (which may hang over the
        // end). Only the first piece starts with spaces: the text's own indent, kept.
        const QString piece = text.mid(from, to - from);
        from = to;
        // Trailing blanks do not count for the fit: with width 10 and 8 columns used, "hi " still
        // goes on the line and "hij " starts a new one. `content` keeps an empty line from being
        // put before a first piece that is too wide.
        if (content && lineWidth + displayWidth(withoutTrailingSpaces(piece)) > width) {
            lines << withoutTrailingSpaces(line);
            line = QString(indent, u' ');
            lineWidth = indent;
        }
        line += piece;
        // Here the blanks at the end of the piece do count, since the next piece will stand after
        // them.
        lineWidth += displayWidth(piece);
        content = true;
    }
    if (content)
        lines << withoutTrailingSpaces(line);
    return lines;
}

int terminalWidth() {
    winsize size{};
    // A terminal may report 0 columns; that, like a pipe or a failed ioctl, falls through to
    // COLUMNS, and an unset, non-numeric or non-positive COLUMNS to 80.
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariable("COLUMNS").toInt(&ok);
    return ok && columns > 0 ? columns : 80;
}

QString help(int jobs, int width) {
    // The floor leaves room for the text: with the options' descriptions starting after column 20,
    // a width of 40 gives them 20 columns a line.
    width = std::max(width, 40);
    const QString forms =
        QStringLiteral("pelix-cli search   [--catalogue FILE] [--tsv] KEYWORD\n"
                       "pelix-cli download [--catalogue FILE] [--jobs N] [--reuse-saved] [--proxy URL] "
                       "KEYWORD\n"
                       "pelix-cli retry    [--jobs N] [--proxy URL] RUN_FOLDER\n"
                       "pelix-cli runs     [--tsv]\n"
                       "pelix-cli show     [--tsv] [--pictures] RUN_FOLDER\n"
                       "pelix-cli verify   [--repair [--jobs N] [--proxy URL]] RUN_FOLDER\n");
    QString out;
    // Each form is wrapped by itself. 19 is the width of "pelix-cli search   ", so what is carried
    // over stands under the first argument; SkipEmptyParts drops the empty part after the last
    // newline.
    for (const QString &form : forms.split(u'\n', Qt::SkipEmptyParts))
        out += wrapped(form, width, 19).join(u'\n') + u'\n';
    return out + u'\n' + chinese(jobs, width) + u'\n' + english(jobs, width);
}

} // namespace HelpText
