#include "cli/command.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>

#include "catalogue/catalogueindex.h"
#include "catalogue/galleryrules.h"
#include "catalogue/searchworker.h"
#include "cli/clioutput.h"
#include "download/downloadrun.h"
#include "download/downloadsettingsstore.h"

namespace {

void out(const QString &line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
}
void err(const QString &line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}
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
        err(CliOutput::counters(qsizetype(rows.size()), pictures));
        return;
    }
    // The Chinese headers take two columns per character on a terminal.
    int numberWidth = 4, countWidth = 4;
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

// The settings, with what is wrong in the file said once.
DownloadSettings loadedSettings() {
    const LoadedDownloadSettings loaded = loadDownloadSettingsFile();
    for (const QString &problem : loaded.problems)
        errorMessage(problem);
    return loaded.settings;
}

} // namespace

Command::Command(CommandOptions options) : m_options(std::move(options)), m_catalogue(m_options.catalogue) {}

Command::~Command() = default;

int Command::run() {
    m_terminal = ::isatty(STDOUT_FILENO);
    if (m_options.command == u"retry") {
        DownloadSettings settings = loadedSettings();
        if (m_options.jobs > 0)
            settings.maxTransfers = settings.maxPerHost = m_options.jobs;
        startRun(new DownloadRun(m_pool, RetryRequest{{}, m_options.runFolder}, settings), 0);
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

void Command::end(int exitCode) {
    m_exit = exitCode;
    QCoreApplication::exit(exitCode);
}

void Command::interrupt(int signal) {
    if (m_signal == 0)
        m_signal = signal;
    if (m_download) {
        m_download->stop(); // its summary follows
        return;
    }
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
        rows.push_back({int(i), m_rows[i].title});
    DownloadSettings settings = loadedSettings();
    if (m_options.jobs > 0)
        settings.maxTransfers = settings.maxPerHost = m_options.jobs;
    if (m_options.reuseSaved)
        settings.reuseSaved = true;
    startRun(new DownloadRun(
                 m_pool, [index](const QString &title) { return index->picturesOfGallery(title); },
                 QDir::currentPath(), std::move(rows), settings),
             picturesOf(m_rows));
}

void Command::startRun(DownloadRun *run, qint64 declaredPictures) {
    m_download.reset(run);
    m_total = declaredPictures;
    m_galleries = int(m_rows.size());
    QObject::connect(run, &DownloadRun::picturesPlanned, [this](int pictures) {
        m_total = pictures;
        if (m_terminal)
            drawBar();
    });
    QObject::connect(run, &DownloadRun::galleryPlanned,
                     [this](const QList<int> &rows, const QString &title, int) {
                         m_galleriesStarted += int(rows.size());
                         for (int row : rows)
                             m_titles.insert(row, title);
                         if (m_options.command == u"retry")
                             m_galleries = m_galleriesStarted;
                     });
    QObject::connect(run, &DownloadRun::pictureEnded, [this](bool) {
        ++m_done;
        if (m_terminal)
            drawBar();
    });
    QObject::connect(
        run, &DownloadRun::pictureFailed,
        [this](const QList<int> &rows, const QString &title, int position, const QString &url,
               const QString &reason) { pictureFailed(rows.front(), title, position, url, reason); });
    QObject::connect(run, &DownloadRun::galleryFinished,
                     [this](int row, int saved, int failed) { galleryFinished(row, saved, failed); });
    QObject::connect(run, &DownloadRun::finished,
                     [this](const DownloadSummary &summary) { runFinished(summary); });
    m_clock.start();
    if (m_terminal)
        drawBar();
    run->start();
}

void Command::drawBar() {
    const double seconds = m_clock.elapsed() / 1000.0;
    std::fprintf(stdout, "\r%s\033[K",
                 CliOutput::progressLine(m_done, m_total, m_galleriesDone, m_galleries,
                                         seconds > 0.2 ? double(m_done) / seconds : 0.0)
                     .toUtf8()
                     .constData());
    std::fflush(stdout);
}

void Command::clearBar() {
    std::fprintf(stdout, "\r\033[K");
    std::fflush(stdout);
}

void Command::pictureFailed(int row, const QString &title, int position, const QString &url,
                            const QString &reason) {
    const int number = row < int(m_rows.size()) ? m_rows[size_t(row)].number : row + 1;
    // On a terminal the failures stand on lines of their own above the bar.
    if (m_terminal)
        clearBar();
    err(CliOutput::failureLine(number, title, position + 1, url, reason));
    std::fflush(stderr);
    if (m_terminal)
        drawBar();
}

void Command::galleryFinished(int row, int saved, int failed) {
    ++m_galleriesDone;
    if (m_terminal) {
        drawBar();
        return;
    }
    const bool listed = row < int(m_rows.size());
    out(CliOutput::galleryLine(listed ? m_rows[size_t(row)].number : row + 1,
                               listed ? m_rows[size_t(row)].title : m_titles.value(row), saved, failed));
    std::fflush(stdout);
}

void Command::runFinished(const DownloadSummary &summary) {
    if (m_terminal)
        std::fprintf(stdout, "\n");
    if (!summary.error.isEmpty()) {
        errorMessage(summary.error);
        end(summary.noRecord ? Usage : SomeFailed);
        return;
    }
    if (!summary.recordError.isEmpty())
        errorMessage(summary.recordError);
    // After Ctrl-C, the galleries the run got to; the others were never begun.
    const int galleries = summary.stopped ? m_galleriesStarted : m_galleries;
    out(CliOutput::summaryLine(galleries, summary.picturesSaved, summary.picturesFailed, summary.stopped,
                               summary.runFolder));
    std::fflush(stdout);
    if (m_signal != 0 || summary.stopped) {
        const int signal = m_signal != 0 ? m_signal : SIGINT;
        errorMessage(CliOutput::interruptedMessage(signal));
        end(interruptedExit(signal));
        return;
    }
    end(summary.picturesFailed == 0 ? Ok : SomeFailed);
}
