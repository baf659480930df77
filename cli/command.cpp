/*
 * Carries out one command line from start to exit status. run() starts a worker for a search or a
 * record command, or a download run for a retry, then sits in the event loop while the handlers
 * carry on. A finished search is either printed or handed with its index to a DownloadRun, and a
 * record command's outcome may lead on to a retry. end() stores the status and leaves the loop,
 * and interrupt() picks what to stop by which of m_download and m_recordCommand is set, else it
 * drops the search.
 */
#include "cli/command.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QDir>

#include "catalogue/catalogueindex.h"
#include "catalogue/galleryrules.h"
#include "catalogue/searchworker.h"
#include "cli/clioutput.h"
#include "cli/recordcommands.h"
#include "cli/runprinter.h"
#include "download/downloadrun.h"
#include "record/runrecord.h"
#include "settings/downloadsettingsstore.h"
#include "thumbnails/thumbnailermodule.h"

namespace {

using CliOutput::err;
using CliOutput::out;
void errorMessage(const QString &message) {
    err(CliOutput::errorLine(message));
}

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
        // On standard error, so that standard output holds only rows when it is piped into another
        // program.
        err(CliOutput::counters(qsizetype(rows.size()), pictures));
        return;
    }
    // The Chinese headers take two columns per character on a terminal.
    int numberWidth = 4, countWidth = 4;
    // Measured on the same trimmed and escaped text that tableLine() prints. With 12345 as the
    // largest number the column is 5 wide and the header gets one blank before 序号.
    for (const ListedGallery &row : rows) {
        numberWidth = qMax(numberWidth, int(QString::number(row.number).size()));
        countWidth = qMax(countWidth, int(CliOutput::escaped(row.count.trimmed()).size()));
    }
    if (!rows.empty())
        out(QString(numberWidth - 4, u' ') + QStringLiteral("序号  ") + QString(countWidth - 4, u' ') +
            QStringLiteral("数量  组图名称"));
    for (const ListedGallery &row : rows)
        out(CliOutput::tableLine(row, numberWidth, countWidth));
    out(CliOutput::counters(qsizetype(rows.size()), pictures));
}

// The settings, with what is wrong in the file said once, and the command line's proxy.
DownloadSettings loadedSettings(const CommandOptions &options) {
    LoadedDownloadSettings loaded = loadDownloadSettingsFile();
    for (const QString &problem : loaded.problems)
        errorMessage(problem);
    if (!options.proxy.isEmpty())
        loaded.settings.proxy = options.proxy.toUtf8();
    return std::move(loaded.settings);
}

} // namespace

Command::Command(CommandOptions options)
    : m_options(std::move(options)), m_catalogue(std::make_shared<Catalogue>(m_options.catalogue)) {}

// Defaulted here, where the types the header only declares are complete, as the unique_ptr members
// need to destroy them.
Command::~Command() = default;

int Command::run() {
    if (RecordCommands::isOne(m_options.command)) {
        startRecordCommand();
    } else if (m_options.command == u"retry") {
        startRetry(m_options.runFolder);
    } else {
        SearchWorker::Callbacks callbacks;
        callbacks.rowsFound = [this](std::vector<ListedGallery> rows) {
            m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
        };
        callbacks.finished = [this](std::shared_ptr<const CatalogueIndex> index) {
            searchFinished(std::move(index));
        };
        callbacks.failed = [this](QString message) {
            errorMessage(message);
            end(Usage);
        };
        m_search =
            std::make_unique<SearchWorker>(m_pool, m_catalogue, m_options.keyword, std::move(callbacks));
        m_search->start();
    }
    QCoreApplication::exec();
    return m_exit;
}

// Off the event loop's thread, with a stop token: a stop signal is heard while a large run is
// being hashed, and ends the command between two reads.
void Command::startRecordCommand() {
    m_recordCommand = std::make_unique<Worker>(m_pool);
    m_recordCommand->start([this, options = m_options](Worker::Context &context) {
        const RecordCommands::Outcome outcome =
            RecordCommands::run(options, RunRecord::defaultFile(), context.stopToken());
        context.report([this, outcome] { recordCommandDone(outcome); });
    });
}

void Command::recordCommandDone(const RecordCommands::Outcome &outcome) {
    m_recordCommand.reset();
    // A signal wins over the outcome, even if it came when the work was already done, and no
    // repair is started after it.
    if (m_signal != 0) {
        errorMessage(CliOutput::interruptedMessage(m_signal));
        end(interruptedExit(m_signal));
    } else if (outcome.retryFolder.isEmpty()) {
        end(outcome.exit);
    } else {
        // The files match once the repair has saved every picture it fetches, and no file is there
        // that the run never saved.
        m_leastExit = outcome.exit;
        startRetry(outcome.retryFolder, outcome.repair);
    }
}

void Command::startRetry(const QString &runFolder, PicturePlaces only) {
    DownloadSettings settings = loadedSettings(m_options);
    // --jobs replaces both limits; with maxTransfers alone, a lower maxPerHost could still hold
    // the run below N.
    if (m_options.jobs > 0)
        settings.maxTransfers = settings.maxPerHost = m_options.jobs;
    const bool thumbnails = settings.thumbnails;
    startRun(new DownloadRun(m_pool, RetryRequest{{}, runFolder, std::move(only)}, std::move(settings)), 0, 0,
             true, thumbnails);
}

void Command::end(int exitCode) {
    // m_leastExit lifts only these two: after a record command that left 1, a repair run ending
    // with 0 still exits with 1, while Usage and the codes of signals pass unchanged.
    if (exitCode == Ok || exitCode == SomeFailed)
        exitCode = qMax(exitCode, m_leastExit);
    m_exit = exitCode;
    QCoreApplication::exit(exitCode);
}

void Command::interrupt(int signal) {
    // A later signal does not change the one reported, but still reaches the stop calls below.
    if (m_signal == 0)
        m_signal = signal;
    // The download is looked at first, since m_search is still set while the download that
    // followed it runs.
    if (m_download) {
        // The run stops, removing what it had half written; its summary follows.
        m_printer->interrupted(m_signal);
        m_download->stop();
        return;
    }
    if (m_recordCommand) {
        m_recordCommand->requestStop(); // it says how far it got; its end follows
        return;
    }
    // Destroying the worker cancels the search without waiting, and none of its callbacks can call
    // end() after this.
    m_search.reset();
    errorMessage(CliOutput::interruptedMessage(m_signal));
    end(interruptedExit(m_signal));
}

void Command::searchFinished(std::shared_ptr<const CatalogueIndex> index) {
    if (m_options.command == u"search") {
        printSearch(m_rows, m_options.tsv);
        end(Ok);
        return;
    }
    std::vector<DownloadRow> rows;
    for (size_t i = 0; i < m_rows.size(); ++i)
        rows.push_back({int(i), m_rows[i].title, m_rows[i].number});
    DownloadSettings settings = loadedSettings(m_options);
    if (m_options.jobs > 0)
        settings.maxTransfers = settings.maxPerHost = m_options.jobs;
    // The option can only switch this on; without it the value from the settings stays.
    if (m_options.reuseSaved)
        settings.reuseSaved = true;
    const bool thumbnails = settings.thumbnails;
    // The lookup holds the index by shared_ptr, so the run can use it after the search's own
    // reference is gone.
    startRun(new DownloadRun(
                 m_pool, [index](const QString &title) { return index->picturesOfGallery(title); },
                 QDir::currentPath(), std::move(rows), std::move(settings)),
             int(m_rows.size()), picturesOf(m_rows), false, thumbnails);
}

void Command::startRun(DownloadRun *run, int galleries, qint64 declaredPictures, bool retry,
                       bool thumbnails) {
    m_download.reset(run);
    if (thumbnails) {
        // The sizes of ThumbnailCache::Size::Normal and Large.
        m_thumbnailer = std::make_unique<ThumbnailerModule>(QList{128, 256});
        // std::exchange sets the flag and returns its old value, so only the first refused file
        // prints the message, and a file that is taken leaves the flag alone.
        QObject::connect(run, &DownloadRun::pictureSaved,
                         [this](const QList<int> &, const QString &, int, const QString &file) {
                             // Said once; the run goes on without thumbnails.
                             if (!m_thumbnailer->add(file) && !std::exchange(m_thumbnailsRefused, true))
                                 errorMessage(
                                     QStringLiteral("无法生成缩略图：%1").arg(m_thumbnailer->problem()));
                         });
    }
    RunPrinter::Streams streams;
    streams.terminal = ::isatty(STDOUT_FILENO);
    m_printer = std::make_unique<RunPrinter>(*run, streams, galleries, declaredPictures, retry);
    QObject::connect(m_printer.get(), &RunPrinter::done, [this](int exitStatus) { end(exitStatus); });
    // Last, so that the printer and the thumbnailer are connected before the run starts to emit
    // signals.
    run->start();
}
