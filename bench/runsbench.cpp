// What keeping the record of runs costs, and what reusing saved pictures saves:
//
//   runs-bench [--runs N] [--latency-ms N] [--size BYTES]
//
// 1. 5,000 pictures (100 galleries of 50, 100 KiB each, 30 ms added to every request, as in the
//    download benchmark) from the project's picture server on 127.0.0.1, with the record off and
//    on, alternately; the median wall time of each and the difference.
// 2. 1,000 pictures fetched by a first run, then the same pictures by a second run with
//    reuseSaved and the server stopped; the second run's time over the first's.
// Every run must save every picture; the files of the reusing run are checked byte for byte.
#include <algorithm>
#include <chrono>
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

qint64 g_size = 100 * 1024;

struct Result {
    qint64 ms = 0;
    DownloadSummary summary;
};

Result runOnce(WorkerPool &pool, const QString &work, int galleries, int pictures, const QByteArray &prefix,
               PictureServer &server, const DownloadSettings &settings) {
    std::vector<DownloadRow> rows;
    for (int g = 0; g < galleries; ++g)
        rows.push_back({g, QStringLiteral("图集%1").arg(g, 3, 10, QLatin1Char('0'))});
    auto lookup = [&server, pictures, prefix](const QString &title) {
        std::vector<std::optional<QString>> urls;
        for (int p = 0; p < pictures; ++p)
            urls.push_back(QString::fromLatin1(server.url("/pic/" + prefix + title.right(3).toLatin1() + "-" +
                                                          QByteArray::number(p) +
                                                          "?size=" + QByteArray::number(g_size))));
        return urls;
    };
    DownloadRun run(pool, lookup, work, rows, settings);
    Result result;
    QEventLoop loop;
    QObject::connect(&run, &DownloadRun::finished, &loop, [&](const DownloadSummary &s) {
        result.summary = s;
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    run.start();
    loop.exec();
    result.ms = clock.elapsed();
    if (result.summary.picturesFailed != 0 || !result.summary.error.isEmpty()) {
        std::fprintf(stderr, "a run failed: %d failed, %s\n", result.summary.picturesFailed,
                     qPrintable(result.summary.error));
        std::exit(1);
    }
    return result;
}

qint64 median(std::vector<qint64> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // As the download benchmark's: 100 KiB pictures, 30 ms added to every request.
    int runs = 5, latencyMs = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--latency-ms") == 0)
            latencyMs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--size") == 0)
            g_size = std::atoll(argv[i + 1]);
    }
    QTemporaryDir scratch;
    PictureServer::Options options;
    options.latency = std::chrono::milliseconds(latencyMs);
    PictureServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "the picture server cannot start\n");
        return 1;
    }
    WorkerPool pool;
    DownloadSettings settings;
    settings.recordFile = scratch.filePath("runs.sqlite");

    // 1. The record off and on, one after the other, so both see the same machine.
    std::vector<qint64> off, on;
    for (int r = 0; r < runs; ++r) {
        for (bool record : {false, true}) {
            DownloadSettings s = settings;
            s.record = record;
            const QString work = scratch.filePath(
                QStringLiteral("record-%1-%2").arg(QString::number(r), QString::number(record)));
            QDir().mkpath(work);
            const Result result = runOnce(pool, work, 100, 50, "rec", server, s);
            (record ? on : off).push_back(result.ms);
            QDir(work).removeRecursively();
        }
    }
    const qint64 offMs = median(off), onMs = median(on);
    std::printf(
        "record   5000 pictures x %d runs: off median %lld ms, on median %lld ms, on/off %.3f (%+.1f%%)\n",
        runs, static_cast<long long>(offMs), static_cast<long long>(onMs), double(onMs) / double(offMs),
        100.0 * double(onMs - offMs) / double(offMs));

    // 2. Reuse: the second run of the same 1,000 pictures needs no server.
    std::vector<qint64> firsts, seconds;
    for (int r = 0; r < runs; ++r) {
        DownloadSettings s = settings;
        s.recordFile = scratch.filePath(QStringLiteral("reuse-%1.sqlite").arg(r));
        const QString work = scratch.filePath(QStringLiteral("reuse-%1").arg(r));
        QDir().mkpath(work);
        PictureServer own(options);
        own.start();
        const QByteArray prefix = "reuse" + QByteArray::number(r) + "-";
        const Result first = runOnce(pool, work, 20, 50, prefix, own, s);
        own.stop();
        s.reuseSaved = true;
        const Result second = runOnce(pool, work, 20, 50, prefix, own, s);
        if (second.summary.picturesReused != 1000) {
            std::fprintf(stderr, "the second run reused %d pictures, not 1000\n",
                         second.summary.picturesReused);
            return 1;
        }
        for (const QString &gallery :
             QDir(first.summary.runFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString &file : QDir(first.summary.runFolder + "/" + gallery).entryList(QDir::Files)) {
                QFile a(first.summary.runFolder + "/" + gallery + "/" + file);
                QFile b(second.summary.runFolder + "/" + gallery + "/" + file);
                if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) ||
                    a.readAll() != b.readAll()) {
                    std::fprintf(stderr, "%s differs\n", qPrintable(gallery + "/" + file));
                    return 1;
                }
            }
        firsts.push_back(first.ms);
        seconds.push_back(second.ms);
        QDir(work).removeRecursively();
    }
    const qint64 firstMs = median(firsts), secondMs = median(seconds);
    std::printf(
        "reuse    1000 pictures x %d runs: first run median %lld ms, second run (server stopped) median "
        "%lld ms, second/first %.3f\n",
        runs, static_cast<long long>(firstMs), static_cast<long long>(secondMs),
        double(secondMs) / double(firstMs));
    return 0;
}
