#pragma once

#include <QList>
#include <QString>

#include "download/progresssequencer.h"

// One thing a run tells its DownloadRun, as a value: the run hands them over in batches, each
// batch one report of the mailbox, so that telling a picture costs no allocation of its own on
// either thread. DownloadRun emits the signal each one stands for, in order.
struct RunReport {
    enum class Kind {
        RunFolder,       // text: the folder
        PicturesPlanned, // count
        GalleryPlanned,  // rows, title, count: its pictures, number
        Saved,           // rows, title, position, text: the file
        Failed,          // rows, title, position, text: the address, reason
        Suspected,       // rows, title, position, text: the address
        Progress,        // event
        EndingsRecorded, // recorded
    };
    Kind kind = Kind::Progress;
    QList<int> rows = {};
    QString title = {};
    QString text = {};
    QString reason = {};
    int position = 0;
    int count = 0;
    int number = 0;
    qint64 recorded = 0;
    DownloadEvent event = {};
};
