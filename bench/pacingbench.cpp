// How closely a run holds the maxKiBPerSecond setting:
//
//   pacing-bench [--seconds N] [--limits KIB,KIB,...] [--transfers N]
//
// For each limit, one download run (as the window and pelix-cli start it, with maxKiBPerSecond
// set) of as many 256 KiB pictures as the limit allows in N seconds (default 12), 8 at once, from
// the project's picture server on 127.0.0.1, which sends as fast as loopback goes. Prints the
// bytes received over the run's wall time, and that rate over the limit: the run must stay within
// 10% above it, and a rate far below it would mean pausing wastes time. Every picture must be
// saved whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include "download/downloadrun.h"
#include "platform/workerpool.h"
#include "tools/pictureserver.h"

namespace {

constexpr qint64 kPictureBytes = 256 * 1024;

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int seconds = 12, transfers = 8;
    QList<int> limits{256, 2048, 16384};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--transfers") == 0) {
            transfers = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--limits") == 0) {
            limits.clear();
            for (const QByteArray &limit : QByteArray(argv[i + 1]).split(','))
                limits << limit.toInt();
        }
    }
    PictureServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the picture server cannot start\n");
        return 1;
    }
    QTemporaryDir scratch;
    WorkerPool pool;
    std::printf("%d s at each limit, %d pictures of %lld KiB at once\n", seconds, transfers,
                static_cast<long long>(kPictureBytes / 1024));
    for (const int limit : limits) {
        const int pictures = int((qint64(limit) * 1024 * seconds + kPictureBytes - 1) / kPictureBytes);
        const QByteArray prefix = "paced" + QByteArray::number(limit) + "-";
        auto lookup = [&](const QString &) {
            std::vector<std::optional<QString>> urls;
            for (int p = 0; p < pictures; ++p)
                urls.push_back(QString::fromLatin1(server.url("/pic/" + prefix + QByteArray::number(p) +
                                                              "?size=" + QByteArray::number(kPictureBytes))));
            return urls;
        };
        DownloadSettings settings;
        settings.record = false;
        settings.maxTransfers = settings.maxPerHost = transfers;
        settings.maxKiBPerSecond = limit;
        const QString work = scratch.filePath(QString::number(limit));
        QDir().mkpath(work);
        DownloadRun run(pool, lookup, work, {{0, QStringLiteral("paced")}}, settings);
        DownloadSummary summary;
        QEventLoop loop;
        QObject::connect(&run, &DownloadRun::finished, &loop, [&](const DownloadSummary &s) {
            summary = s;
            loop.quit();
        });
        QElapsedTimer clock;
        clock.start();
        run.start();
        loop.exec();
        const double elapsed = double(clock.nsecsElapsed()) / 1e9;
        if (summary.picturesSaved != pictures || !summary.error.isEmpty()) {
            std::fprintf(stderr, "limit %d KiB/s: %d of %d pictures saved %s\n", limit, summary.picturesSaved,
                         pictures, qPrintable(summary.error));
            return 1;
        }
        for (int p = 0; p < pictures; ++p) {
            QFile file(summary.runFolder + QStringLiteral("/paced/%1.jpg").arg(p + 1));
            if (!file.open(QIODevice::ReadOnly) ||
                file.readAll() != testPictureBytes(kPictureBytes, prefix + QByteArray::number(p))) {
                std::fprintf(stderr, "limit %d KiB/s: picture %d is not whole\n", limit, p + 1);
                return 1;
            }
        }
        const double rate = double(qint64(pictures) * kPictureBytes) / 1024 / elapsed;
        std::printf("limit %6d KiB/s: %4d pictures in %6.2f s, received %9.1f KiB/s, rate/limit %.3f\n",
                    limit, pictures, elapsed, rate, rate / limit);
        std::fflush(stdout);
        QDir(work).removeRecursively();
    }
    return 0;
}
