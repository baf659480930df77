#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>

#include "buildconfig.h"
#include "catalogue/catalogue.h"
#include "cli/clioutput.h"
#include "cli/command.h"
#include "cli/helptext.h"
#include "cli/recordcommands.h"
#include "platform/descriptorlimit.h"
#include "platform/requestrules.h"
#include "platform/stopsignals.h"
#include "settings/downloadsettingsstore.h"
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

} // namespace

int main(int argc, char **argv) {
    // First of all, so that Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) at any moment is ours to handle.
    // The catalogue reader runs in a process group of its own and never sees them.
    if (!StopSignals::install()) {
        std::perror("pelix-cli");
        return Usage;
    }
    // A run writes into many folders and files at once; the limit a session gives by default is
    // not what a download of a large catalogue needs.
    DescriptorLimit::raiseToHard();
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
        // --jobs, not given, is what the settings make it.
        std::fputs(HelpText::help(loadDownloadSettings().maxTransfers, HelpText::terminalWidth())
                       .toUtf8()
                       .constData(),
                   stdout);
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
        return usageError(QStringLiteral("--proxy %1 无效（%2）")
                              .arg(withoutPasswords(proxy), SettingChecks::requirement(u"proxy")));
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
