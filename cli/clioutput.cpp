#include "cli/clioutput.h"

QString CliOutput::tsvField(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'\\')
            out += QLatin1String("\\\\");
        else if (c == u'\t')
            out += QLatin1String("\\t");
        else if (c == u'\n')
            out += QLatin1String("\\n");
        else
            out += c;
    }
    return out;
}

QString CliOutput::tsvLine(const ListedGallery &row) {
    return QString::number(row.number) + u'\t' + tsvField(row.title) + u'\t' + tsvField(row.count);
}

QString CliOutput::tableLine(const ListedGallery &row, int numberWidth, int countWidth) {
    // Control characters in a title would break the table's lines; show them escaped.
    return QStringLiteral("%1  %2  %3")
        .arg(row.number, numberWidth)
        .arg(tsvField(row.count.trimmed()), countWidth)
        .arg(tsvField(row.title));
}

QString CliOutput::counters(qsizetype galleries, qint64 pictures) {
    return QStringLiteral("组图数：%1  图片数：%2").arg(galleries).arg(pictures);
}

QString CliOutput::progressBar(qint64 done, qint64 total, int width) {
    const int filled = total <= 0 ? width : int(qMin<qint64>(width, done * width / total));
    return u'[' + QString(filled, u'#') + QString(width - filled, u' ') + u']';
}

QString CliOutput::progressLine(qint64 done, qint64 total, int galleriesDone, int galleries,
                                double picturesPerSecond) {
    return QStringLiteral("%1 %2/%3 组图  %4/%5 张  %6 张/秒")
        .arg(progressBar(done, total, 30))
        .arg(galleriesDone)
        .arg(galleries)
        .arg(done)
        .arg(total)
        .arg(picturesPerSecond, 0, 'f', 1);
}

QString CliOutput::failureLine(int gallery, const QString &title, int picture, const QString &url,
                               const QString &reason) {
    return QStringLiteral("失败\t%1\t%2\t第 %3 张\t%4\t%5")
        .arg(QString::number(gallery), tsvField(title), QString::number(picture), tsvField(url),
             tsvField(reason));
}

QString CliOutput::galleryLine(int number, const QString &title, int saved, int failed) {
    return QStringLiteral("%1\t%2\t已保存 %3\t失败 %4")
        .arg(QString::number(number), tsvField(title), QString::number(saved), QString::number(failed));
}

QString CliOutput::summaryLine(int galleries, int saved, int failed, bool stopped, const QString &runFolder) {
    const QString line = QStringLiteral("组图 %1 个，已保存 %2 张，失败 %3 张%4")
                             .arg(QString::number(galleries), QString::number(saved), QString::number(failed),
                                  stopped ? QStringLiteral("（已停止）") : QString());
    return runFolder.isEmpty() ? line : QStringLiteral("%1，保存在 %2").arg(line, runFolder);
}
