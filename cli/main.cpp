#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include "buildconfig.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogueindex.h"
#include "catalogue/galleryrules.h"
#include "catalogue/searchworker.h"
#include "cli/clioutput.h"
#include "download/downloadrun.h"
#include "download/downloadsettingsstore.h"
#include "platform/workerpool.h"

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
    "  --catalogue FILE  数据库文件（默认：程序旁边的 data.mdb，没有时用\n"
    "                    ${XDG_DATA_HOME:-~/.local/share}/pelix/data.mdb）\n"
    "  --tsv             每行一个组图：序号<TAB>名称<TAB>数量，计数写到标准错误\n"
    "  --jobs N          同时下载的图片数（默认 8）\n"
    "  -h, --help        显示帮助\n"
    "  -v, --version     显示版本\n"
    "\n"
    "退出状态 / exit status: 0 全部成功, 1 有图片失败, 2 用法或数据库错误, 130 被 Ctrl-C 中断\n";

// Ctrl-C and SIGTERM arrive through this pipe, so they are handled on the event loop like
// everything else. The catalogue reader runs in a process group of its own and never sees them.
int signalPipe[2] = {-1, -1};
void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

bool installSignalHandlers() {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void sayInterrupted() {
    err(QStringLiteral("pelix-cli: 已中断（Ctrl-C）"));
}

struct Options {
    QString command;
    QString keyword;
    QStringList catalogue;
    bool tsv = false;
    int jobs = 0;
};

qint64 picturesOf(const std::vector<ListedGallery> &rows) {
    qint64 sum = 0;
    for (const ListedGallery &row : rows)
        sum += parseGalleryCount(row.count).value_or(0);
    return sum;
}

void printSearch(const std::vector<ListedGallery> &rows, bool tsv) {
    const qint64 pictures = picturesOf(rows);
    if (tsv) {
        for (const ListedGallery &row : rows)
            out(CliOutput::tsvLine(row));
        err(CliOutput::counters(qsizetype(rows.size()), pictures));
        return;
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
    out(CliOutput::counters(qsizetype(rows.size()), pictures));
}

// One command on the event loop: the search, then for `download` the run over the index the
// search read, so the catalogue is read once. Ctrl-C at any moment ends it with 130.
class Command {
public:
    explicit Command(Options options) : m_options(std::move(options)), m_catalogue(m_options.catalogue) {}

    int run() {
        QSocketNotifier interrupt(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&interrupt, &QSocketNotifier::activated, [this] {
            char c;
            [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
            onInterrupt();
        });
        SearchWorker::Callbacks callbacks;
        callbacks.rowsFound = [this](std::vector<ListedGallery> rows) {
            m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
        };
        callbacks.finished = [this](std::shared_ptr<const CatalogueIndex> index) {
            searchFinished(std::move(index));
        };
        callbacks.failed = [this](QString message) {
            err(QStringLiteral("pelix-cli: %1").arg(message));
            end(Usage);
        };
        m_search =
            std::make_unique<SearchWorker>(m_pool, m_catalogue, m_options.keyword, std::move(callbacks));
        m_search->start();
        QCoreApplication::exec();
        return m_exit;
    }

private:
    void end(int exitCode) {
        m_exit = exitCode;
        QCoreApplication::exit(exitCode);
    }

    void onInterrupt() {
        m_interrupted = true;
        if (m_download) {
            m_download->stop(); // its summary follows
            return;
        }
        m_search.reset();
        sayInterrupted();
        end(Interrupted);
    }

    void searchFinished(std::shared_ptr<const CatalogueIndex> index) {
        if (m_options.command == u"search") {
            printSearch(m_rows, m_options.tsv);
            end(Ok);
            return;
        }
        startDownload(std::move(index));
    }

    void startDownload(std::shared_ptr<const CatalogueIndex> index) {
        std::vector<DownloadRow> rows;
        for (size_t i = 0; i < m_rows.size(); ++i)
            rows.push_back({int(i), m_rows[i].title});
        const LoadedDownloadSettings loaded = loadDownloadSettingsFile();
        for (const QString &problem : loaded.problems)
            err(QStringLiteral("pelix-cli: %1").arg(problem));
        DownloadSettings settings = loaded.settings;
        if (m_options.jobs > 0)
            settings.maxTransfers = settings.maxPerHost = m_options.jobs;
        m_download = std::make_unique<DownloadRun>(
            m_pool, [index](const QString &title) { return index->picturesOfGallery(title); },
            QDir::currentPath(), std::move(rows), settings);

        m_terminal = ::isatty(STDOUT_FILENO);
        m_total = picturesOf(m_rows);
        QObject::connect(m_download.get(), &DownloadRun::galleryFinished,
                         [this](int row, int saved, int failed) { galleryFinished(row, saved, failed); });
        QObject::connect(m_download.get(), &DownloadRun::finished,
                         [this](const DownloadSummary &summary) { downloadFinished(summary); });
        if (m_terminal)
            drawBar();
        m_download->start();
    }

    void drawBar() {
        std::fprintf(stdout, "\r%s %d/%zu 组图  %lld/%lld 张",
                     CliOutput::progressBar(m_done, m_total, 30).toUtf8().constData(), m_galleriesDone,
                     m_rows.size(), static_cast<long long>(m_done), static_cast<long long>(m_total));
        std::fflush(stdout);
    }

    void galleryFinished(int row, int saved, int failed) {
        ++m_galleriesDone;
        m_done += saved + failed;
        if (m_terminal) {
            drawBar();
            return;
        }
        const ListedGallery &listed = m_rows[size_t(row)];
        out(QStringLiteral("%1\t%2\t已保存 %3\t失败 %4")
                .arg(listed.number)
                .arg(CliOutput::tsvField(listed.title))
                .arg(saved)
                .arg(failed));
        std::fflush(stdout);
    }

    void downloadFinished(const DownloadSummary &summary) {
        if (m_terminal)
            std::fprintf(stdout, "\n");
        if (!summary.error.isEmpty()) {
            err(QStringLiteral("pelix-cli: %1").arg(summary.error));
            end(SomeFailed);
            return;
        }
        out(QStringLiteral("组图 %1 个，已保存 %2 张，失败 %3 张%4，保存在 %5")
                .arg(m_rows.size())
                .arg(summary.picturesSaved)
                .arg(summary.picturesFailed)
                .arg(summary.stopped ? QStringLiteral("（已停止）") : QString())
                .arg(summary.runFolder));
        std::fflush(stdout);
        if (m_interrupted || summary.stopped) {
            sayInterrupted();
            end(Interrupted);
            return;
        }
        end(summary.picturesFailed == 0 ? Ok : SomeFailed);
    }

    const Options m_options;
    Catalogue m_catalogue;
    WorkerPool m_pool; // after the catalogue: it waits for the workers before the catalogue goes
    std::unique_ptr<SearchWorker> m_search;
    std::unique_ptr<DownloadRun> m_download;
    std::vector<ListedGallery> m_rows;
    bool m_interrupted = false;
    bool m_terminal = false;
    qint64 m_total = 0, m_done = 0;
    int m_galleriesDone = 0;
    int m_exit = Ok;
};

} // namespace

int main(int argc, char **argv) {
    // First of all, so that Ctrl-C at any moment is ours to handle.
    if (!installSignalHandlers()) {
        std::perror("pelix-cli");
        return Usage;
    }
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
    Options options;
    options.command = command;
    options.keyword = args[1];
    options.catalogue = parser.isSet(catalogueOption) ? QStringList{parser.value(catalogueOption)}
                                                      : Catalogue::defaultPlaces();
    options.tsv = parser.isSet(tsvOption);
    options.jobs = jobs;
    return Command(std::move(options)).run();
}
