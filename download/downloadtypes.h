#pragma once

#include <chrono>

#include <QMetaType>
#include <QString>

// One row of the gallery list to download, as it stood when the download began.
struct DownloadRow {
    int row = 0;
    QString title;
};

struct DownloadSettings {
    int maxTransfers = 8; // pictures in flight at once, across galleries
    int maxPerHost = 8;   // connections to one server
    std::chrono::milliseconds connectTimeout{15000};
    long lowSpeedLimit = 1024;                      // bytes per second; slower than this ...
    std::chrono::seconds lowSpeedTime{30};          // ... for this long abandons the picture
    int retries = 2;                                // further attempts after a transient failure
    std::chrono::milliseconds retryBaseDelay{1000}; // doubles with each retry
    QString caFile; // certificate authorities trusted over https instead of the system's; empty: the system's
};

struct DownloadSummary {
    int galleries = 0; // galleries whose every picture was dealt with
    int picturesSaved = 0;
    int picturesFailed = 0;
    QString runFolder;
    bool stopped = false;
    QString error; // why the run could not go on as a whole; empty when it could

    friend bool operator==(const DownloadSummary &, const DownloadSummary &) = default;
};
Q_DECLARE_METATYPE(DownloadSummary)
