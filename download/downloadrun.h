#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "download/downloadtypes.h"
#include "platform/worker.h"

class Catalogue;
struct DownloadEvent;

// One download run: fetches every picture of the given rows into a new run folder under "CaChe"
// in the working directory, on a thread of the pool. It never touches the gallery list or a
// widget; it tells its story only through signals, emitted on the thread that created it, in
// the order the list must hear them, so they can be connected straight to the list.
class DownloadRun : public QObject {
    Q_OBJECT

public:
    // A gallery's picture URLs, in catalogue order, NULL kept. May throw JetError.
    using PictureLookup = std::function<std::vector<std::optional<QString>>(const QString &title)>;

    // Pictures as the catalogue has them when the run starts (read again only if the file has
    // changed since it was last read). The catalogue must outlive the pool.
    DownloadRun(WorkerPool &pool, Catalogue &catalogue, QString workingDirectory,
                std::vector<DownloadRow> rows, DownloadSettings settings = {}, QObject *parent = nullptr);
    DownloadRun(WorkerPool &pool, PictureLookup pictures, QString workingDirectory,
                std::vector<DownloadRow> rows, DownloadSettings settings = {}, QObject *parent = nullptr);
    ~DownloadRun() override; // a run still going is stopped without another word; never waits

    void start();
    // Transfers in flight are aborted and their partial files removed; pictures already saved
    // stay. finished() follows promptly with `stopped` set. Never waits.
    void stop();
    bool isRunning() const { return m_running; }

signals:
    void runFolderReady(const QString &path);
    void resetProgress(int maximum);
    void stepProgress();
    void setRowStatus(int row, const QString &status);
    void galleryFinished(int row, int saved, int failed);
    void finished(const DownloadSummary &summary);

private:
    void tell(const DownloadEvent &event);
    // Answers the lookup for the whole run, on the run's thread.
    using PictureSource = std::function<PictureLookup(std::stop_token)>;
    DownloadRun(WorkerPool &pool, PictureSource source, QString workingDirectory,
                std::vector<DownloadRow> rows, DownloadSettings settings, QObject *parent);
    static void runJob(DownloadRun *self, Worker::Context &context, const PictureSource &source,
                       const QString &workingDirectory, const std::vector<DownloadRow> &rows,
                       const DownloadSettings &settings);

    PictureSource m_pictures;
    const QString m_workingDirectory;
    std::vector<DownloadRow> m_rows;
    const DownloadSettings m_settings;
    bool m_running = false;
    Worker m_worker; // last: destroyed first, so no report runs on a half-destroyed run
};
