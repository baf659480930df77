#pragma once

#include <memory>

#include <QWidget>

#include "record/runrecord.h"

class PreviewWindows;
class QLabel;
class QTreeWidget;
class Worker;
class WorkerPool;

// 查看组图: the galleries of one recorded run, each with its counts; Enter or a double-click opens
// its preview as this run left it. The record is read off the window's thread. Esc and Ctrl+W close it.
class RunGalleriesWindow : public QWidget {
    Q_OBJECT

public:
    RunGalleriesWindow(WorkerPool &pool, PreviewWindows &previews, const QString &recordFile,
                       const RunRecord::RunOverview &run, QWidget *parent = nullptr);
    ~RunGalleriesWindow() override;

    QTreeWidget *list() const { return m_list; }
    // Opens the preview of the current gallery.
    void openPreview();

signals:
    void loaded();
    // The window has been closed; its owner lets it go.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls(const RunRecord::RunOverview &run);
    void read(WorkerPool &pool, const QString &recordFile, qint64 run);
    void onRead(const std::vector<RunRecord::GalleryOverview> &galleries, const QString &error);
    void openFolder();

    PreviewWindows &m_previews;
    QString m_runFolder;
    QTreeWidget *m_list = nullptr;
    QLabel *m_info = nullptr;
    std::unique_ptr<Worker> m_reading;
};
