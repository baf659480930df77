#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include "record/runstates.h"
#include "settings/downloadsettings.h"

// One row of the gallery list to download, as it stood when the download began.
struct DownloadRow {
    int row = 0;
    QString title;
    int number = 0; // the gallery's number in its listing; 0: row + 1
};

// What a run reports exactly once, however it ended.
struct DownloadSummary {
    int galleries = 0; // galleries whose every picture was dealt with
    int picturesSaved = 0;
    int picturesFailed = 0;
    int picturesReused = 0;       // of those saved, placed from an earlier run's file
    int picturesSuspect = 0;      // of those saved, suspected to be a host's stand-in picture
    QStringList failedGalleries;  // titles of the galleries with a failed picture, in list order
    QStringList suspectGalleries; // titles of the galleries with a suspected stand-in, as found
    QStringList suspectHosts;     // the hosts that answered with them
    QString runFolder;
    bool stopped = false;
    QString error;         // why the run could not go on as a whole; empty when it could
    QString recordError;   // why the run could not be recorded, when it could not
    bool noRecord = false; // a retry found no record of what it was to fetch again

    RunEnding ending() const {
        return !error.isEmpty() ? RunEnding::Failed : stopped ? RunEnding::Stopped : RunEnding::Completed;
    }
    friend bool operator==(const DownloadSummary &, const DownloadSummary &) = default;
};
Q_DECLARE_METATYPE(DownloadSummary)
