#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>

#include "download/downloadtypes.h"
#include "platform/worker.h"

class Catalogue;
struct DownloadEvent;

// What to fetch again: the pictures a recorded run did not save (they failed, or the run was
// stopped or killed before them), into the same folders and file names.
struct RetryRequest {
    // The newest recorded run of each row's title; both rows of a title listed twice show it.
    std::vector<DownloadRow> rows;
    // Or every gallery of the run recorded in this folder (rows then number its galleries).
    QString runFolder;
};

// One download run on a thread of the pool: every picture of the given rows into a new run
// folder under "CaChe" in the working directory, or a retry of what an earlier run did not save.
// It keeps the record of what it does, never touches the gallery list or a widget, and tells its
// story only through signals emitted on the thread that created it, in the order the list must
// hear them, so they can be connected straight to the list.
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
    DownloadRun(WorkerPool &pool, RetryRequest retry, DownloadSettings settings = {},
                QObject *parent = nullptr);
    ~DownloadRun() override; // a run still going is stopped without another word; never waits

    void start();
    // Transfers in flight are aborted and their partial files removed; pictures already saved
    // stay. finished() follows promptly with `stopped` set. Never waits.
    void stop();
    bool isRunning() const { return m_running; }

signals:
    void runFolderReady(const QString &path);
    // How many pictures the run fetches in all, once it knows.
    void picturesPlanned(int pictures);
    // The run has begun a gallery: the rows showing it, and the pictures it fetches of it.
    void galleryPlanned(const QList<int> &rows, const QString &title, int pictures);
    void resetProgress(int maximum);
    void stepProgress();
    void setRowStatus(int row, const QString &status);
    // A picture has ended, as it happens (the list's story above may tell it later).
    void pictureEnded(bool saved);
    // A picture is in its file now; `position` is 0-based.
    void pictureSaved(const QList<int> &rows, const QString &title, int position, const QString &file);
    // A picture that was not saved, and why; `position` is 0-based, `url` as the catalogue has it.
    void pictureFailed(const QList<int> &rows, const QString &title, int position, const QString &url,
                       const QString &reason);
    void galleryFinished(int row, int saved, int failed);
    void finished(const DownloadSummary &summary);

private:
    struct Input;
    DownloadRun(WorkerPool &pool, std::shared_ptr<Input> input, QObject *parent);
    void tell(const DownloadEvent &event);
    static void runJob(DownloadRun *self, Worker::Context &context, const Input &input);

    std::shared_ptr<Input> m_input;
    bool m_running = false;
    Worker m_worker; // last: destroyed first, so no report runs on a half-destroyed run
};
