#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>

#include "buildconfig.h"
#include "catalogue/catalogue.h"
#include "cli/clioutput.h"
#include "cli/command.h"
#include "cli/recordcommands.h"
#include "platform/stopsignals.h"
#include "settings/settingchecks.h"
#include "thumbnails/fitteddecode.h"

namespace {

void out(const QString &line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
}
void err(const QString &line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

int usageError(const QString &message) {
    err(CliOutput::errorLine(QStringLiteral("%1（pelix-cli --help 查看用法）").arg(message)));
    return Usage;
}

const char *usageText =
    "用法 / usage:\n"
    "  pelix-cli search   [--catalogue FILE] [--tsv] KEYWORD\n"
    "  pelix-cli download [--catalogue FILE] [--jobs N] [--reuse-saved] [--proxy URL] KEYWORD\n"
    "  pelix-cli retry    [--jobs N] [--proxy URL] RUN_FOLDER\n"
    "  pelix-cli runs     [--tsv]\n"
    "  pelix-cli show     [--tsv] [--pictures] RUN_FOLDER\n"
    "  pelix-cli verify   [--repair [--jobs N]] RUN_FOLDER\n"
    "\n"
    "search    列出关键词找到的组图（与窗口中“查询”相同）。\n"
    "          lists the galleries whose title holds KEYWORD (\"\" lists all).\n"
    "download  下载找到的每个组图的全部图片到 CaChe/<时间>/。\n"
    "          downloads every picture of them into CaChe/<run>/ in the working directory.\n"
    "retry     重新下载某次下载中没有保存的图片（失败的，或被中断的），写入原来的文件夹。\n"
    "          fetches again what the run in RUN_FOLDER did not save, into the same files.\n"
    "runs      列出下载记录中的每次下载，最新的在前。\n"
    "          lists every recorded run, newest first.\n"
    "show      列出某次下载的组图；加 --pictures 列出每张图片的状态、原因、地址和文件。\n"
    "          lists the galleries (or, with --pictures, every picture) of the run in RUN_FOLDER.\n"
    "verify    按下载记录校验某次下载的文件：缺失、已改动（大小或校验值）和多余的文件。\n"
    "          --repair 把缺失和已改动的图片重新下载到原来的文件。\n"
    "          compares the run's files with the record; --repair fetches the missing and changed\n"
    "          pictures again.\n"
    "\n"
    "  --catalogue FILE  数据库文件（默认：程序旁边的 data.mdb，没有时用\n"
    "                    ${XDG_DATA_HOME:-~/.local/share}/pelix/data.mdb）\n"
    "  --tsv             每行一个组图：序号<TAB>名称<TAB>数量，计数写到标准错误\n"
    "                    （runs、show 也可用：每行一条，字段以 TAB 分隔）\n"
    "  --pictures        show：列出每张图片\n"
    "  --repair          verify：重新下载缺失和已改动的图片\n"
    "  --jobs N          同时下载的图片数（默认 8）\n"
    "  --reuse-saved     以前下载过的同一地址的图片直接取用，不再下载\n"
    "  --proxy URL       经由代理服务器下载（http://、https://、socks5://、socks5h://，\n"
    "                    可带用户名和密码），代替 pelix.conf 和环境变量中的代理\n"
    "  -h, --help        显示帮助\n"
    "  -v, --version     显示版本\n"
    "\n"
    "每张失败的图片写一行到标准错误：失败<TAB>序号<TAB>组图<TAB>第 N 张<TAB>地址<TAB>原因\n"
    "退出状态 / exit status: 0 全部成功, 1 有图片失败, 2 用法、数据库错误或没有下载记录, 130 被 Ctrl-C "
    "中断（其他停止信号：128 + 信号编号，如 SIGTERM 143、SIGHUP 129）\n"
    "verify: 0 全部一致, 1 有缺失、改动或多余的文件, 2 没有这次下载的记录\n";

} // namespace

int main(int argc, char **argv) {
    // First of all, so that Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) at any moment is ours to handle.
    // The catalogue reader runs in a process group of its own and never sees them.
    if (!StopSignals::install()) {
        std::perror("pelix-cli");
        return Usage;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelix-cli"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(BuildConfig::version));
    quietDecoderMessages();

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption catalogueOption(QStringLiteral("catalogue"), {}, QStringLiteral("FILE"));
    const QCommandLineOption tsvOption(QStringLiteral("tsv"));
    const QCommandLineOption jobsOption(QStringLiteral("jobs"), {}, QStringLiteral("N"));
    const QCommandLineOption reuseOption(QStringLiteral("reuse-saved"));
    const QCommandLineOption proxyOption(QStringLiteral("proxy"), {}, QStringLiteral("URL"));
    const QCommandLineOption picturesOption(QStringLiteral("pictures"));
    const QCommandLineOption repairOption(QStringLiteral("repair"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOptions({catalogueOption, tsvOption, jobsOption, reuseOption, proxyOption, picturesOption,
                       repairOption, helpOption, versionOption});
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
        return usageError(QStringLiteral("缺少命令：search、download、retry、runs、show 或 verify"));
    const QString command = args.first();
    const bool record = RecordCommands::isOne(command);
    if (command != u"search" && command != u"download" && command != u"retry" && !record)
        return usageError(QStringLiteral("未知命令：%1").arg(command));
    if (record) {
        const QString problem = RecordCommands::usageProblem(
            args, {parser.isSet(tsvOption), parser.isSet(picturesOption), parser.isSet(repairOption),
                   parser.isSet(jobsOption), parser.isSet(catalogueOption), parser.isSet(reuseOption)});
        if (!problem.isEmpty())
            return usageError(problem);
    } else if (parser.isSet(picturesOption) || parser.isSet(repairOption)) {
        return usageError(QStringLiteral("--pictures 只用于 show，--repair 只用于 verify"));
    }
    const bool retry = command == u"retry";
    if (!record && args.size() != 2)
        return usageError(args.size() < 2 ? (retry ? QStringLiteral("缺少下载文件夹")
                                                   : QStringLiteral("缺少关键词（\"\" 表示全部）"))
                                          : QStringLiteral("多余的参数：%1").arg(args.mid(2).join(u' ')));
    if (command == u"search" && parser.isSet(jobsOption))
        return usageError(QStringLiteral("--jobs 只用于 download 和 retry"));
    if (command != u"search" && !record && parser.isSet(tsvOption))
        return usageError(QStringLiteral("--tsv 只用于 search"));
    if (command != u"download" && parser.isSet(reuseOption))
        return usageError(QStringLiteral("--reuse-saved 只用于 download"));
    if ((command == u"search" || (record && !parser.isSet(repairOption))) && parser.isSet(proxyOption))
        return usageError(QStringLiteral("--proxy 只用于 download、retry 和 verify --repair"));
    const QString proxy = parser.value(proxyOption);
    if (parser.isSet(proxyOption) &&
        (proxy.trimmed().isEmpty() || SettingChecks::problemWith(u"proxy", proxy)))
        return usageError(
            QStringLiteral("--proxy %1 无效（%2）").arg(proxy, SettingChecks::requirement(u"proxy")));
    if (retry && parser.isSet(catalogueOption))
        return usageError(QStringLiteral("retry 不读数据库，从下载记录中取图片"));
    int jobs = 0;
    if (parser.isSet(jobsOption)) {
        bool ok = false;
        jobs = parser.value(jobsOption).toInt(&ok);
        if (!ok || jobs < 1 || jobs > 64)
            return usageError(QStringLiteral("--jobs 需要 1 到 64 之间的整数"));
    }
    if (retry && !QFileInfo(args[1]).isDir())
        return usageError(args[1].isEmpty() ? QStringLiteral("下载文件夹为空")
                                            : QStringLiteral("不是文件夹：%1").arg(args[1]));
    CommandOptions options;
    options.command = command;
    (retry || record ? options.runFolder : options.keyword) = args.value(1);
    options.catalogue = parser.isSet(catalogueOption) ? QStringList{parser.value(catalogueOption)}
                                                      : Catalogue::defaultPlaces();
    options.tsv = parser.isSet(tsvOption);
    options.reuseSaved = parser.isSet(reuseOption);
    options.pictures = parser.isSet(picturesOption);
    options.repair = parser.isSet(repairOption);
    options.jobs = jobs;
    options.proxy = proxy.trimmed();
    Command running(std::move(options));
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::received,
                     [&running](int signal) { running.interrupt(signal); });
    return running.run();
}
