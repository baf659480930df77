#pragma once

#include <chrono>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>

#include "platform/requestrules.h"

// Everything a run is told about how to download, as read from the settings file.
struct DownloadSettings {
    int maxTransfers = 8; // pictures in flight at once, across galleries
    int maxPerHost = 8;   // connections to one server
    std::chrono::milliseconds connectTimeout{15000};
    long lowSpeedLimit = 1024;                      // bytes per second; slower than this ...
    std::chrono::seconds lowSpeedTime{30};          // ... for this long abandons the picture
    qint64 maxPictureBytes = 200LL << 20;           // a larger picture is abandoned, not retried
    std::chrono::seconds maxPictureTime{600};       // one try at a picture takes no longer than this
    int retries = 2;                                // further attempts after a transient failure
    std::chrono::milliseconds retryBaseDelay{1000}; // doubles with each retry
    QString caFile; // certificate authorities trusted over https instead of the system's; empty: the system's
    bool record = true;      // keep a record of every run (what retrying and reusing work from)
    QString recordFile;      // where; empty: RunRecord::defaultFile()
    bool reuseSaved = false; // place a picture an earlier run saved instead of fetching it again
    // Thumbnails of the pictures saved, into the desktop's shared cache, made on idle processors.
    bool thumbnails = true;

    // What requests carry, how they are spaced and what they go through; hostRules change the
    // first ones (and maxPerHost) for the hosts they name.
    Referer referer; // the picture's own origin
    QByteArray userAgent = "Pelix/1.0";
    QList<QByteArray> headers;          // "Name: value"
    std::chrono::milliseconds delay{0}; // between the starts of two requests to one host
    QString cookieFile;                 // a Netscape cookies.txt, read and never written
    std::vector<HostRule> hostRules;
    QByteArray proxy;        // empty: the environment's (http_proxy, https_proxy, all_proxy)
    QByteArray noProxy;      // empty: the environment's no_proxy
    int maxKiBPerSecond = 0; // the run's receiving rate, all transfers together; 0: no limit
    // Each saved picture's SHA-256 into the record. Not a user's setting: off only to measure
    // what hashing costs.
    bool hashPictures = true;
};
