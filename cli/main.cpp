#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include "buildconfig.h"
#include "catalogue/catalogue.h"
#include "catalogue/galleryrules.h"
#include "cli/clioutput.h"
#include "download/downloadrun.h"
#include "download/downloadsettingsstore.h"
#include "platform/jettable.h"

namespace {

enum Exit { Ok = 0, SomeFailed = 1, Usage = 2, Interrupted = 130 };

void out(const QString &line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
}
void err(const QString &line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

int usageError(const QString &message) {
    err(QStringLiteral("pelix-cli: %1（pelix-cli --help 查看用法）").arg(message));
    return Usage;
}

const char *usageText =
    "用法 / usage:\n"
    "  pelix-cli search   [--catalogue FILE] [--tsv] KEYWORD\n"
    "  pelix-cli download [--catalogue FILE] [--jobs N] KEYWORD\n"
    "\n"
    "search    列出关键词找到的组图（与窗口中“查询”相同）。\n"
    "          lists the galleries whose title holds KEYWORD (\"\" lists all).\n"
    "download  下载找到的每个组图的全部图片到 CaChe/<时间>/。\n"
    "          downloads every picture of them into CaChe/<run>/ in the working directory.\n"
    "\n"
    "  --catalogue FILE  数据库文件（默认：程序旁边的 data.mdb）\n"
    "  --tsv             每行一个组图：序号<TAB>名称<TAB>数量，计数写到标准错误\n"
    "  --jobs N          同时下载的图片数（默认 8）\n"
    "  -h, --help        显示帮助\n"
    "  -v, --version     显示版本\n"
    "\n"
    "退出状态 / exit status: 0 全部成功, 1 有图片失败, 2 用法或数据库错误, 130 被 Ctrl-C 中断\n";

int signalPipe[2] = {-1, -1};
void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

struct Search {
    GalleryListing listing;
    int exit = Ok;
};

Search runSearch(const QString &catalogue, const QString &keyword) {
    Search s;
    try {
        Catalogue db(catalogue);
        s.listing = listGalleries(db.searchGalleries(keyword));
    } catch (const JetError &e) {
        err(QStringLiteral("pelix-cli: %1").arg(e.message()));
        s.exit = Usage;
    }
    return s;
}

int search(const QString &catalogue, const QString &keyword, bool tsv) {
    const Search s = runSearch(catalogue, keyword);
    if (s.exit != Ok)
        return s.exit;
    const auto &rows = s.listing.rows;
    if (tsv) {
        for (const ListedGallery &row : rows)
            out(CliOutput::tsvLine(row));
        err(CliOutput::counters(qsizetype(rows.size()), s.listing.pictures));
        return Ok;
    }
    // The Chinese headers take two columns per character on a terminal.
    int numberWidth = 4, countWidth = 4;
    for (const ListedGallery &row : rows) {
        numberWidth = qMax(numberWidth, int(QString::number(row.number).size()));
        countWidth = qMax(countWidth, int(row.count.trimmed().size()));
    }
    if (!rows.empty())
        out(QString(numberWidth - 4, u' ') + QStringLiteral("序号  ") + QString(countWidth - 4, u' ') +
            QStringLiteral("数量  组图名称"));
    for (const ListedGallery &row : rows)
        out(CliOutput::tableLine(row, numberWidth, countWidth));
    out(CliOutput::counters(qsizetype(rows.size()), s.listing.pictures));
    return Ok;
}

int download(const QString &catalogue, const QString &keyword, int jobs) {
    const Search s = runSearch(catalogue, keyword);
    if (s.exit != Ok)
        return s.exit;
    std::vector<DownloadRow> rows;
    for (size_t i = 0; i < s.listing.rows.size(); ++i)
        rows.push_back({int(i), s.listing.rows[i].title});
    const std::vector<ListedGallery> listed = s.listing.rows;

    DownloadSettings settings = loadDownloadSettings();
    if (jobs > 0)
        settings.maxTransfers = settings.maxPerHost = jobs;
    Catalogue db(catalogue);
    DownloadRun worker(db, QDir::currentPath(), std::move(rows), settings);

    const bool terminal = ::isatty(STDOUT_FILENO);
    const qint64 total = s.listing.pictures;
    qint64 done = 0;
    int galleriesDone = 0;
    auto drawBar = [&] {
        std::fprintf(stdout, "\r%s %d/%zu 组图  %lld/%lld 张",
                     CliOutput::progressBar(done, total, 30).toUtf8().constData(), galleriesDone,
                     listed.size(), static_cast<long long>(done), static_cast<long long>(total));
        std::fflush(stdout);
    };
    QObject::connect(&worker, &DownloadRun::galleryFinished, [&](int row, int saved, int failed) {
        ++galleriesDone;
        done += saved + failed;
        if (terminal) {
            drawBar();
        } else {
            out(QStringLiteral("%1\t%2\t已保存 %3\t失败 %4")
                    .arg(listed[size_t(row)].number)
                    .arg(CliOutput::tsvField(listed[size_t(row)].title))
                    .arg(saved)
                    .arg(failed));
            std::fflush(stdout);
        }
    });

    // Ctrl-C stops the run the way the window's stop button does: nothing half-written stays.
    if (::pipe(signalPipe) != 0)
        return usageError(QStringLiteral("无法设置中断处理"));
    QSocketNotifier interrupt(signalPipe[0], QSocketNotifier::Read);
    bool interrupted = false;
    QObject::connect(&interrupt, &QSocketNotifier::activated, [&] {
        char c;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
        interrupted = true;
        worker.stop();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    DownloadSummary summary;
    QObject::connect(&worker, &DownloadRun::finished, [&](const DownloadSummary &s) {
        summary = s;
        QCoreApplication::quit();
    });
    if (terminal)
        drawBar();
    worker.start();
    QCoreApplication::exec();
    if (terminal)
        std::fprintf(stdout, "\n");

    if (!summary.error.isEmpty()) {
        err(QStringLiteral("pelix-cli: %1").arg(summary.error));
        return SomeFailed;
    }
    out(QStringLiteral("组图 %1 个，已保存 %2 张，失败 %3 张%4，保存在 %5")
            .arg(listed.size())
            .arg(summary.picturesSaved)
            .arg(summary.picturesFailed)
            .arg(summary.stopped ? QStringLiteral("（已停止）") : QString())
            .arg(summary.runFolder));
    if (interrupted || summary.stopped)
        return Interrupted;
    return summary.picturesFailed == 0 ? Ok : SomeFailed;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelix-cli"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(BuildConfig::version));

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption catalogueOption(QStringLiteral("catalogue"), {}, QStringLiteral("FILE"));
    const QCommandLineOption tsvOption(QStringLiteral("tsv"));
    const QCommandLineOption jobsOption(QStringLiteral("jobs"), {}, QStringLiteral("N"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOptions({catalogueOption, tsvOption, jobsOption, helpOption, versionOption});
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        std::fputs(usageText, stdout);
        return Ok;
    }
    if (parser.isSet(versionOption)) {
        out(QStringLiteral("pelix-cli %1").arg(QString::fromLatin1(BuildConfig::version)));
        return Ok;
    }
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return usageError(QStringLiteral("缺少命令：search 或 download"));
    const QString command = args.first();
    if (command != u"search" && command != u"download")
        return usageError(QStringLiteral("未知命令：%1").arg(command));
    if (args.size() != 2)
        return usageError(args.size() < 2 ? QStringLiteral("缺少关键词（\"\" 表示全部）")
                                          : QStringLiteral("多余的参数：%1").arg(args.mid(2).join(u' ')));
    if (command == u"search" && parser.isSet(jobsOption))
        return usageError(QStringLiteral("--jobs 只用于 download"));
    if (command == u"download" && parser.isSet(tsvOption))
        return usageError(QStringLiteral("--tsv 只用于 search"));
    int jobs = 0;
    if (parser.isSet(jobsOption)) {
        bool ok = false;
        jobs = parser.value(jobsOption).toInt(&ok);
        if (!ok || jobs < 1 || jobs > 64)
            return usageError(QStringLiteral("--jobs 需要 1 到 64 之间的整数"));
    }
    const QString catalogue =
        parser.isSet(catalogueOption) ? parser.value(catalogueOption) : Catalogue::defaultFilePath();
    if (command == u"search")
        return search(catalogue, args[1], parser.isSet(tsvOption));
    return download(catalogue, args[1], jobs);
}
