#pragma once

#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include "catalogue/catalogue.h"
#include "catalogue/listedgallery.h"
#include "cli/recordcommands.h"
#include "download/downloadtypes.h"
#include "platform/worker.h"
#include "platform/workerpool.h"
#include "record/downloadplan.h"

class CatalogueIndex;
class DownloadRun;
class RunPrinter;
class SearchWorker;
class ThumbnailerModule;

enum Exit { Ok = 0, SomeFailed = 1, Usage = 2 };
// Stopped by a signal: 128 + its number, as a shell reports a program the signal ended (130 for
// Ctrl-C).
constexpr int interruptedExit(int signal) {
    return 128 + signal;
}

struct CommandOptions {
    QString command; // search, download, retry, or one of RecordCommands
    QString keyword;
    QStringList catalogue; // the places looked at, in order
    QString runFolder;     // retry, show, verify
    bool tsv = false;
    bool reuseSaved = false;
    bool pictures = false; // show
    bool repair = false;   // verify
    int jobs = 0;
    QString proxy; // in place of the settings' and the environment's
};

// One command of pelix-cli on the event loop: a search; a search and then the download over the
// index it read, so the catalogue is read once; or a retry from the record. `interrupt()` (Ctrl-C,
// or another stop signal) ends any of them at any moment with interruptedExit(signal): a download
// stops as the window's 停止 stops it and still prints its summary.
class Command {
public:
    explicit Command(CommandOptions options);
    ~Command();
    int run();
    void interrupt(int signal);

private:
    void end(int exitCode);
    void searchFinished(std::shared_ptr<const CatalogueIndex> index);
    void startRun(DownloadRun *run, int galleries, qint64 declaredPictures, bool retry, bool thumbnails);
    void startRetry(const QString &runFolder, PicturePlaces only = {});
    void startRecordCommand();
    void recordCommandDone(const RecordCommands::Outcome &outcome);

    const CommandOptions m_options;
    std::shared_ptr<const Catalogue> m_catalogue;
    WorkerPool m_pool; // its jobs hold the catalogue they read
    std::unique_ptr<SearchWorker> m_search;
    std::unique_ptr<Worker> m_recordCommand; // runs, show or verify
    std::unique_ptr<DownloadRun> m_download;
    std::unique_ptr<RunPrinter> m_printer;
    // Thumbnails of the pictures saved, on idle processors; what is left when the command ends is
    // dropped (a preview makes it when it is shown).
    std::unique_ptr<ThumbnailerModule> m_thumbnailer;
    bool m_thumbnailsRefused = false; // its module could not be loaded, and that was said
    std::vector<ListedGallery> m_rows;
    int m_signal = 0; // the first stop signal received
    int m_exit = Ok;
    int m_leastExit = Ok; // what the run's own status cannot make better (verify --repair)
};
