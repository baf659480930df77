#pragma once

#include <vector>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

class DownloadRun;
class PreviewWindow;
class Thumbnailer;
class QWidget;
class WorkerPool;

// The preview windows of the main window, one per gallery title, and what the running download
// reports about their pictures. A preview opened or reread during a download gets what the run
// has reported of its gallery and not yet written to the record (which is written in batches) on
// top of the record.
class PreviewWindows : public QObject {
    Q_OBJECT

public:
    // `recordFile` empty: the user's record. The windows are this object's: each goes when it is
    // closed, and those still open go with it.
    // With a `thumbnailer`, a window opened while the settings ask for thumbnails has it make those
    // it had to decode.
    explicit PreviewWindows(WorkerPool &pool, QString recordFile = {}, QObject *parent = nullptr,
                            Thumbnailer *thumbnailer = nullptr);
    ~PreviewWindows() override; // closes the windows

    // Opens the gallery's preview, or brings the open one to the front: of its newest run, or of
    // the run in `runFolder`. Only a preview of the newest run follows a download. A new window
    // opens centred over `opener`'s window (by default `parent`, when it is a widget).
    PreviewWindow *open(const QString &title, const QString &runFolder = {}, const QWidget *opener = nullptr);
    PreviewWindow *find(const QString &title, const QString &runFolder = {}) const;
    // Receives the run's pictures until it is gone.
    void follow(DownloadRun *run);
    // Pictures of the run followed that are held to be shown on top of the record, not yet
    // known to be in it (every one, for a run without a record).
    qsizetype endingsHeld() const;

private:
    struct Ended {
        qint64 told = 0; // its place in the order the run told its pictures
        int position = 0;
        bool saved = false;
        QString fileOrUrl;
        QString reason;
        bool suspect = false; // a saved picture flagged after it was saved
    };
    void letGo(const QString &key);
    void pass(PreviewWindow *window, const Ended &ended) const;
    void replay(PreviewWindow *window) const;
    void forgetRecorded();

    WorkerPool &m_pool;
    QString m_recordFile;
    Thumbnailer *m_thumbnailer;
    static QString keyOf(const QString &title, const QString &runFolder);

    QHash<QString, QPointer<PreviewWindow>> m_windows; // by keyOf()
    // Of the run followed last, by gallery title, in the order told; only those the record may
    // not hold yet, so a long run's pictures are not all kept.
    QHash<QString, std::vector<Ended>> m_ended;
    qint64 m_told = 0, m_recorded = 0;
};
