#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <QObject>
#include <QString>

#include "download/downloadtypes.h"
#include "download/progresssequencer.h"

class Catalogue;
class HttpTransfers;
class UiThreadQueue;

// The download worker: fetches every picture of the given rows into a new run folder under
// "CaChe" in the working directory, on a thread of its own. It never touches the gallery list
// or a widget; it tells its story only through signals delivered on the thread it was created
// on, in the order the list must hear them, so they can be connected straight to the list.
class DownloadRun : public QObject {
    Q_OBJECT

public:
    // A gallery's picture URLs, in catalogue order, NULL kept. May throw JetError.
    using PictureLookup = std::function<std::vector<std::optional<QString>>(const QString &title)>;

    DownloadRun(Catalogue &database, QString workingDirectory, std::vector<DownloadRow> rows,
                DownloadSettings settings = {}, QObject *parent = nullptr);
    DownloadRun(PictureLookup pictures, QString workingDirectory, std::vector<DownloadRow> rows,
                DownloadSettings settings = {}, QObject *parent = nullptr);
    ~DownloadRun() override; // stops a run still going and waits for its thread
    DownloadRun(const DownloadRun &) = delete;
    DownloadRun &operator=(const DownloadRun &) = delete;

    void start();
    // Safe from any thread. Transfers in flight are aborted and their partial files removed;
    // pictures already saved stay. finished() follows promptly with `stopped` set.
    void stop();
    bool isRunning() const { return m_thread.joinable(); }

signals:
    void runFolderReady(const QString &path);
    void resetProgress(int maximum);
    void stepProgress();
    void setRowStatus(int row, const QString &status);
    void galleryFinished(int row, int saved, int failed);
    void finished(const DownloadSummary &summary);

private:
    struct RunFolderReady {
        QString path;
    };
    using Outgoing = std::variant<DownloadEvent, RunFolderReady, DownloadSummary>;

    void run();
    // From the worker thread: queue `item` for delivery on the thread this object lives in.
    void post(Outgoing item);
    void deliver(Outgoing &item);

    PictureLookup m_pictures;
    const QString m_workingDirectory;
    const std::vector<DownloadRow> m_rows;
    const DownloadSettings m_settings;
    std::unique_ptr<HttpTransfers> m_transfers;
    std::atomic<bool> m_stopRequested{false};
    std::thread m_thread;
    UiThreadQueue *m_outbox;
};
