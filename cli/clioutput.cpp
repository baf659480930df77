/*
 * Builds the lines of the command-line front end and writes them as UTF-8 to standard output or
 * standard error. The builders return strings and print nothing; a caller composes a line and
 * hands it to out() or err(), which add the newline. Titles, counts, addresses, reasons and
 * folders pass through escaped() on the way, which keeps one record on one line and its tabs as
 * field separators.
 */
#include "cli/clioutput.h"

#include <QRegularExpression>

#include <csignal>
#include <cstdio>

void CliOutput::out(const QString &line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
}

void CliOutput::err(const QString &line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

QString CliOutput::escaped(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // The backslash is escaped too, so the result stays unambiguous: a tab gives \t, while a
        // backslash followed by the letter t gives \\t. The hex form is padded to two digits,
        // U+0007 giving \x07.
        if (u == u'\\')
            out += QLatin1String("\\\\");
        else if (u == u'\t')
            out += QLatin1String("\\t");
        else if (u == u'\n')
            out += QLatin1String("\\n");
        else if (u == u'\r')
            out += QLatin1String("\\r");
        else if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            out += QLatin1String("\\x") + QString::number(u, 16).rightJustified(2, u'0');
        else
            out += c;
    }
    return out;
}

QString CliOutput::tsvLine(const ListedGallery &row) {
    return QString::number(row.number) + u'\t' + escaped(row.title) + u'\t' + escaped(row.count);
}

QString CliOutput::tableLine(const ListedGallery &row, int numberWidth, int countWidth) {
    // A number or count wider than its column is kept whole and pushes the rest right. Passing the
    // texts to one arg() call keeps a "%1" inside a title from being replaced.
    return QStringLiteral("%1  %2  %3")
        .arg(QString::number(row.number).rightJustified(numberWidth),
             escaped(row.count.trimmed()).rightJustified(countWidth), escaped(row.title));
}

QString CliOutput::counters(qsizetype galleries, qint64 pictures) {
    return QStringLiteral("组图数：%1  图片数：%2")
        .arg(QString::number(galleries), QString::number(pictures));
}

QString CliOutput::progressBar(qint64 done, qint64 total, int width) {
    // The division rounds down, so 299 of 300 in 30 cells fills 29, and a bar with pictures still
    // to come is not shown full. A total of zero or less gives a full bar, and `done` beyond
    // `total` is capped at the width.
    const int filled = total <= 0 ? width : int(qMin<qint64>(width, done * width / total));
    return u'[' + QString(filled, u'#') + QString(width - filled, u' ') + u']';
}

QString CliOutput::progressLine(qint64 done, qint64 total, int galleriesDone, int galleries,
                                double picturesPerSecond) {
    return QStringLiteral("%1 %2/%3 组图  %4/%5 张  %6 张/秒")
        .arg(progressBar(done, total, 30), QString::number(galleriesDone), QString::number(galleries),
             QString::number(done), QString::number(total), QString::number(picturesPerSecond, 'f', 1));
}

QString CliOutput::failureLine(int gallery, const QString &title, int picture, const QString &url,
                               const QString &reason) {
    return QStringLiteral("失败\t%1\t%2\t第 %3 张\t%4\t%5")
        .arg(QString::number(gallery), escaped(title), QString::number(picture), escaped(url),
             escaped(reason));
}

QString CliOutput::galleryLine(int number, const QString &title, int saved, int failed) {
    return QStringLiteral("%1\t%2\t已保存 %3\t失败 %4")
        .arg(QString::number(number), escaped(title), QString::number(saved), QString::number(failed));
}

QString CliOutput::suspectLine(int gallery, const QString &title, int picture, const QString &url) {
    return QStringLiteral("疑似占位图\t%1\t%2\t第 %3 张\t%4")
        .arg(QString::number(gallery), escaped(title), QString::number(picture), escaped(url));
}

QString CliOutput::summaryLine(int galleries, int saved, int failed, bool stopped, const QString &runFolder,
                               int suspect, int planned) {
    // The planned number appears only for a stopped run that knows it: 3 galleries of 10 give "3
    // 个（共 10 个）", while -1 or a run that was not stopped gives "3 个".
    const QString counted =
        stopped && planned >= 0
            ? QStringLiteral("%1 个（共 %2 个）").arg(QString::number(galleries), QString::number(planned))
            : QStringLiteral("%1 个").arg(galleries);
    const QString line = QStringLiteral("组图 %1，已保存 %2 张，失败 %3 张%4%5")
                             .arg(counted, QString::number(saved), QString::number(failed),
                                  suspect > 0 ? QStringLiteral("，疑似占位图 %1 张").arg(suspect) : QString(),
                                  stopped ? QStringLiteral("（已停止）") : QString());
    return runFolder.isEmpty() ? line + QStringLiteral("，没有下载文件夹")
                               : QStringLiteral("%1，保存在 %2").arg(line, escaped(runFolder));
}

QString CliOutput::shellQuoted(const QString &text) {
    // The + asks for at least one character, so the empty text is quoted as '' and remains a word
    // of the command.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./,:+=@%-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString CliOutput::goOnLine(const QString &runFolder) {
    return errorLine(QStringLiteral("接着下载其余的图片：pelix-cli retry %1").arg(shellQuoted(runFolder)));
}

QString CliOutput::errorLine(const QString &message) {
    return QStringLiteral("pelix-cli: ") + escaped(message);
}

QString CliOutput::interruptedMessage(int signal) {
    switch (signal) {
    case SIGINT:
        return QStringLiteral("已中断（Ctrl-C）");
    case SIGTERM:
        return QStringLiteral("已中断（收到终止信号 SIGTERM）");
    case SIGHUP:
        return QStringLiteral("已中断（终端已关闭，SIGHUP）");
    case SIGQUIT:
        return QStringLiteral("已中断（收到退出信号 SIGQUIT）");
    default:
        return QStringLiteral("已中断（信号 %1）").arg(signal);
    }
}
