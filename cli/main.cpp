#include <cstdio>
#include <variant>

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

namespace {

using CliOutput::err;
using CliOutput::out;

int usageError(const QString &message) {
    err(CliOutput::errorLine(QStringLiteral("%1（pelix-cli --help 查看用法）").arg(message)));
    return Usage;
}

// The command line's options, as the parser knows them.
struct Options {
    QCommandLineOption catalogue{QStringLiteral("catalogue"), {}, QStringLiteral("FILE")};
    QCommandLineOption tsv{QStringLiteral("tsv")};
    QCommandLineOption jobs{QStringLiteral("jobs"), {}, QStringLiteral("N")};
    QCommandLineOption reuse{QStringLiteral("reuse-saved")};
    QCommandLineOption proxy{QStringLiteral("proxy"), {}, QStringLiteral("URL")};
    QCommandLineOption pictures{QStringLiteral("pictures")};
    QCommandLineOption repair{QStringLiteral("repair")};
    QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")}};
    QCommandLineOption version{QStringList{QStringLiteral("v"), QStringLiteral("version")}};
};

// Why the options given do not go with `command` and its arguments `args`; empty when they do.
QString mismatch(const QCommandLineParser &parser, const Options &o, const QString &command,
                 const QStringList &args) {
    const bool record = RecordCommands::isOne(command);
    if (command != u"search" && command != u"download" && command != u"retry" && !record)
        return QStringLiteral("未知命令：%1").arg(command);
    if (record)
        return RecordCommands::usageProblem(args, {parser.isSet(o.tsv), parser.isSet(o.pictures),
                                                   parser.isSet(o.repair), parser.isSet(o.jobs),
                                                   parser.isSet(o.catalogue), parser.isSet(o.reuse)});
    if (parser.isSet(o.pictures) || parser.isSet(o.repair))
        return QStringLiteral("--pictures 只用于 show，--repair 只用于 verify");
    const bool retry = command == u"retry";
    if (args.size() != 2)
        return args.size() < 2 ? (retry ? QStringLiteral("缺少下载文件夹")
                                        : QStringLiteral("缺少关键词（\"\" 表示全部）"))
                               : QStringLiteral("多余的参数：%1").arg(args.mid(2).join(u' '));
    if (command == u"search" && parser.isSet(o.jobs))
        return QStringLiteral("--jobs 只用于 download 和 retry");
    if (command != u"search" && parser.isSet(o.tsv))
        return QStringLiteral("--tsv 只用于 search");
    return {};
}

// The command the line asks for, or the exit status when it asks for none or is wrong (said on
// standard error) or when it asked for the help or the version (printed).
std::variant<CommandOptions, int> commandFrom(const QStringList &arguments) {
    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const Options o;
    parser.addOptions(
        {o.catalogue, o.tsv, o.jobs, o.reuse, o.proxy, o.pictures, o.repair, o.help, o.version});
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(o.help)) {
        // --jobs, not given, is what the settings make it.
        std::fputs(HelpText::help(loadDownloadSettings().maxTransfers, HelpText::terminalWidth())
                       .toUtf8()
                       .constData(),
                   stdout);
        return Ok;
    }
    if (parser.isSet(o.version)) {
        out(QStringLiteral("pelix-cli %1").arg(QString::fromLatin1(BuildConfig::version)));
        return Ok;
    }
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return usageError(QStringLiteral("缺少命令：search、download、retry、runs、show 或 verify"));
    const QString command = args.first();
    if (const QString problem = mismatch(parser, o, command, args); !problem.isEmpty())
        return usageError(problem);
    const bool record = RecordCommands::isOne(command), retry = command == u"retry";
    if (command != u"download" && parser.isSet(o.reuse))
        return usageError(QStringLiteral("--reuse-saved 只用于 download"));
    if ((command == u"search" || (record && !parser.isSet(o.repair))) && parser.isSet(o.proxy))
        return usageError(QStringLiteral("--proxy 只用于 download、retry 和 verify --repair"));
    const QString proxy = parser.value(o.proxy);
    if (parser.isSet(o.proxy) && (proxy.trimmed().isEmpty() || SettingChecks::problemWith(u"proxy", proxy)))
        return usageError(QStringLiteral("--proxy %1 无效（%2）")
                              .arg(withoutPasswords(proxy), SettingChecks::requirement(u"proxy")));
    if (retry && parser.isSet(o.catalogue))
        return usageError(QStringLiteral("retry 不读数据库，从下载记录中取图片"));
    int jobs = 0;
    if (parser.isSet(o.jobs)) {
        // --jobs sets maxTransfers and maxPerHost, so it takes what they take.
        const SettingChecks::IntegerRange range = *SettingChecks::integerRange(u"maxTransfers");
        const std::optional<int> taken = SettingChecks::integer(parser.value(o.jobs), range);
        if (!taken)
            return usageError(QStringLiteral("--jobs 需要 %1 到 %2 之间的整数")
                                  .arg(QString::number(range.lowest), QString::number(range.highest)));
        jobs = *taken;
    }
    if (retry && !QFileInfo(args[1]).isDir())
        return usageError(args[1].isEmpty() ? QStringLiteral("下载文件夹为空")
                                            : QStringLiteral("不是文件夹：%1").arg(args[1]));
    CommandOptions options;
    options.command = command;
    (retry || record ? options.runFolder : options.keyword) = args.value(1);
    options.catalogue =
        parser.isSet(o.catalogue) ? QStringList{parser.value(o.catalogue)} : Catalogue::defaultPlaces();
    options.tsv = parser.isSet(o.tsv);
    options.reuseSaved = parser.isSet(o.reuse);
    options.pictures = parser.isSet(o.pictures);
    options.repair = parser.isSet(o.repair);
    options.jobs = jobs;
    options.proxy = proxy.trimmed();
    return options;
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

    std::variant<CommandOptions, int> asked = commandFrom(QCoreApplication::arguments());
    if (const int *exit = std::get_if<int>(&asked))
        return *exit;
    Command running(std::move(std::get<CommandOptions>(asked)));
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::received,
                     [&running](int signal) { running.interrupt(signal); });
    return running.run();
}
