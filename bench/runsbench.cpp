// What keeping the record of runs costs, what reusing saved pictures saves, and what hashing
// every picture costs:
//
//   runs-bench [--runs N] [--latency-ms N] [--size BYTES] [--case record|reuse|hashing]
//
// 1. 5,000 pictures (100 galleries of 50, 100 KiB each, 30 ms added to every request, as in the
//    download benchmark) from the project's picture server on 127.0.0.1, with the record off and
//    on, alternately; the median wall time of each and the difference.
// 2. 1,000 pictures fetched by a first run, then the same pictures by a second run with
//    reuseSaved and the server stopped; the second run's time over the first's.
// 3. The same 5,000 pictures with each picture's SHA-256 computed as it arrives and without
//    (hashPictures, a switch only this benchmark turns off), alternately: the median wall time
//    and the process's CPU time of each, and SHA-256's speed on this machine over the same bytes
//    in memory, which gives the processor time the run's thread spends hashing as a share of the
//    run's wall time.
// Every run must save every picture; the files of the reusing run are checked byte for byte.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include "download/downloadrun.h"
#include "platform/sha256.h"
#include "platform/workerpool.h"
#include "tools/pictureserver.h"

namespace {

qint64 g_size = 100 * 1024;

struct Result {
    qint64 ms = 0;
    qint64 cpuMs = 0; // of the whole process, the picture server's threads included
    DownloadSummary summary;
};

qint64 cpuMsNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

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
    const qint64 cpuBefore = cpuMsNow();
    clock.start();
    run.start();
    loop.exec();
    result.ms = clock.elapsed();
    result.cpuMs = cpuMsNow() - cpuBefore;
    if (result.summary.picturesFailed != 0 || !result.summary.error.isEmpty()) {
        std::fprintf(stderr, "a run failed: %d failed, %s\n", result.summary.picturesFailed,
                     qPrintable(result.summary.error));
        std::exit(1);
    }
    return result;
}

// The median wall and CPU times of `runs` runs of 5,000 pictures each way, one way after the
// other so both see the same machine, the settings turned one way or the other by `turn`.
struct Alternated {
    qint64 offMs = 0, onMs = 0, offCpuMs = 0, onCpuMs = 0;
};
Alternated alternately(WorkerPool &pool, PictureServer &server, const QString &scratch,
                       const DownloadSettings &settings, int runs, const QByteArray &name,
                       const std::function<void(DownloadSettings &, bool)> &turn);

qint64 median(std::vector<qint64> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Alternated alternately(WorkerPool &pool, PictureServer &server, const QString &scratch,
                       const DownloadSettings &settings, int runs, const QByteArray &name,
                       const std::function<void(DownloadSettings &, bool)> &turn) {
    std::vector<qint64> wall[2], cpu[2];
    for (int r = 0; r < runs; ++r) {
        for (bool on : {false, true}) {
            DownloadSettings s = settings;
            turn(s, on);
            const QString work =
                QStringLiteral("%1/%2-%3-%4")
                    .arg(scratch, QString::fromLatin1(name), QString::number(r), QString::number(on));
            QDir().mkpath(work);
            const Result result = runOnce(pool, work, 100, 50, name, server, s);
            wall[on].push_back(result.ms);
            cpu[on].push_back(result.cpuMs);
            QDir(work).removeRecursively();
        }
    }
    return {median(wall[0]), median(wall[1]), median(cpu[0]), median(cpu[1])};
}

// What every case works with.
struct Bench {
    WorkerPool &pool;
    PictureServer &server;
    PictureServer::Options options;
    QTemporaryDir &scratch;
    DownloadSettings settings;
    int runs = 5;
};

// The record off and on.
void benchRecord(Bench &b) {
    const Alternated a = alternately(b.pool, b.server, b.scratch.path(), b.settings, b.runs, "rec",
                                     [](DownloadSettings &s, bool on) { s.record = on; });
    std::printf("record   5000 pictures x %d runs: off median %lld ms, on median %lld ms, on/off %.3f "
                "(%+.1f%%)\n",
                b.runs, static_cast<long long>(a.offMs), static_cast<long long>(a.onMs),
                double(a.onMs) / double(a.offMs), 100.0 * double(a.onMs - a.offMs) / double(a.offMs));
    std::fflush(stdout);
}

// Reuse: the second run of the same 1,000 pictures needs no server. Fails the benchmark when a
// placed file differs from the first run's.
int benchReuse(Bench &b) {
    std::vector<qint64> firsts, seconds;
    for (int r = 0; r < b.runs; ++r) {
        DownloadSettings s = b.settings;
        s.recordFile = b.scratch.filePath(QStringLiteral("reuse-%1.sqlite").arg(r));
        const QString work = b.scratch.filePath(QStringLiteral("reuse-%1").arg(r));
        QDir().mkpath(work);
        PictureServer own(b.options);
        own.start();
        const QByteArray prefix = "reuse" + QByteArray::number(r) + "-";
        const Result first = runOnce(b.pool, work, 20, 50, prefix, own, s);
        own.stop();
        s.reuseSaved = true;
        const Result second = runOnce(b.pool, work, 20, 50, prefix, own, s);
        if (second.summary.picturesReused != 1000) {
            std::fprintf(stderr, "the second run reused %d pictures, not 1000\n",
                         second.summary.picturesReused);
            return 1;
        }
        for (const QString &gallery :
             QDir(first.summary.runFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString &file : QDir(first.summary.runFolder + "/" + gallery).entryList(QDir::Files)) {
                QFile earlier(first.summary.runFolder + "/" + gallery + "/" + file);
                QFile placed(second.summary.runFolder + "/" + gallery + "/" + file);
                if (!earlier.open(QIODevice::ReadOnly) || !placed.open(QIODevice::ReadOnly) ||
                    earlier.readAll() != placed.readAll()) {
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
        "reuse    1000 pictures x %d runs: first run median %lld ms, second run (server stopped, each "
        "placed file trusted by its stamp or read once) median %lld ms, second/first %.3f\n",
        b.runs, static_cast<long long>(firstMs), static_cast<long long>(secondMs),
        double(secondMs) / double(firstMs));
    std::fflush(stdout);
    return 0;
}

// Hashing off and on, the record on in both as a user has it.
void benchHashing(Bench &b) {
    const Alternated a = alternately(b.pool, b.server, b.scratch.path(), b.settings, b.runs, "hash",
                                     [](DownloadSettings &s, bool on) { s.hashPictures = on; });
    // SHA-256 over the same bytes, in memory, in the pieces libcurl hands over.
    const QByteArray body = testPictureBytes(g_size, "speed");
    Sha256 hash;
    QElapsedTimer clock;
    clock.start();
    for (int p = 0; p < 5000; ++p) {
        for (qint64 at = 0; at < body.size(); at += 16384)
            hash.add(body.constData() + at, size_t(std::min<qint64>(16384, body.size() - at)));
        hash.hex();
    }
    const double hashMs = double(clock.nsecsElapsed()) / 1e6;
    const double megabytes = 5000.0 * double(g_size) / 1e6;
    std::printf(
        "hashing  5000 pictures x %d runs: off median %lld ms (CPU %lld ms), on median %lld ms (CPU %lld "
        "ms), on/off %.3f (%+.1f%%)\n",
        b.runs, static_cast<long long>(a.offMs), static_cast<long long>(a.offCpuMs),
        static_cast<long long>(a.onMs), static_cast<long long>(a.onCpuMs), double(a.onMs) / double(a.offMs),
        100.0 * double(a.onMs - a.offMs) / double(a.offMs));
    std::printf(
        "hashing  SHA-256 of the same %.0f MB in memory: %.0f ms (%.0f MB/s), %.2f%% of the hashed run's "
        "median wall time\n",
        megabytes, hashMs, megabytes / (hashMs / 1000.0), 100.0 * hashMs / double(a.onMs));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // As the download benchmark's: 100 KiB pictures, 30 ms added to every request.
    int runs = 5, latencyMs = 30;
    QByteArray only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--case") == 0)
            only = argv[i + 1];
        else if (std::strcmp(argv[i], "--runs") == 0)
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

    const auto wanted = [&only](const char *name) { return only.isEmpty() || only == name; };
    Bench bench{pool, server, options, scratch, settings, runs};
    if (wanted("record"))
        benchRecord(bench);
    if (wanted("reuse") && benchReuse(bench) != 0)
        return 1;
    if (wanted("hashing"))
        benchHashing(bench);
    return 0;
}
