// Download benchmark: Pelix's downloader against a one-at-a-time baseline, curl and aria2c, all
// fetching the same pictures from the project's picture server on 127.0.0.1 with a fixed
// latency per request. Each client runs as a child process so its wall time and CPU time are
// its own; every file is checked byte for byte after every run.
//
//   download-bench [--runs N] [--baseline-runs N] [--latency-ms N] [--size BYTES] [--only NAME]
//
// The same executable is the child for the two clients that live in this project:
//   download-bench --client pelix|sequential PORT SHAPE OUTDIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "download/downloadrun.h"
#include "platform/httptransfers.h"
#include "platform/workerpool.h"
#include "tools/pictureserver.h"

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Shape {
    const char *name;
    int galleries;
    int pictures;
};
const Shape kShapes[] = {{"20x50", 20, 50}, {"200x5", 200, 5}};

qint64 g_size = 100 * 1024;

const Shape &shapeNamed(const std::string &name) {
    for (const Shape &s : kShapes)
        if (name == s.name)
            return s;
    std::fprintf(stderr, "unknown shape %s\n", name.c_str());
    std::exit(2);
}

QString galleryTitle(int g) {
    return QStringLiteral("图集%1").arg(g, 3, 10, QLatin1Char('0'));
}
QByteArray pictureName(int g, int p) {
    return "g" + QByteArray::number(g) + "-p" + QByteArray::number(p);
}
QByteArray pictureUrl(int port, int g, int p) {
    return "http://127.0.0.1:" + QByteArray::number(port) + "/pic/" + pictureName(g, p) +
           "?size=" + QByteArray::number(g_size);
}

// --- the children ---------------------------------------------------------------------------

int runPelix(int argc, char **argv, int port, const Shape &shape, const QString &outDir) {
    QCoreApplication app(argc, argv);
    std::vector<DownloadRow> rows;
    for (int g = 0; g < shape.galleries; ++g)
        rows.push_back({g, galleryTitle(g)});
    auto lookup = [port, shape](const QString &title) {
        const int g = title.mid(2).toInt();
        std::vector<std::optional<QString>> urls;
        for (int p = 0; p < shape.pictures; ++p)
            urls.push_back(QString::fromLatin1(pictureUrl(port, g, p)));
        return urls;
    };
    WorkerPool pool;
    DownloadRun worker(pool, lookup, outDir, rows);
    DownloadSummary summary;
    QObject::connect(&worker, &DownloadRun::finished, &app, [&](const DownloadSummary &s) {
        summary = s;
        app.quit();
    });
    worker.start();
    app.exec();
    // The verifier finds the files under a fixed name, whatever second the run began in.
    fs::rename(QFile::encodeName(summary.runFolder).toStdString(),
               QFile::encodeName(outDir + "/run").toStdString());
    return summary.picturesFailed == 0 && summary.error.isEmpty() ? 0 : 1;
}

// What the old design did, step for step: one picture at a time, a fresh connection to check
// the server, then a fresh connection to fetch the picture.
int runSequential(int port, const Shape &shape, const QString &outDir) {
    int failed = 0;
    for (int g = 0; g < shape.galleries; ++g) {
        const QString folder = outDir + "/run/" + galleryTitle(g);
        QDir().mkpath(folder);
        for (int p = 0; p < shape.pictures; ++p) {
            const QByteArray url = pictureUrl(port, g, p);
            if (!CheckConnection(url)) {
                ++failed;
                continue;
            }
            const TransferResult r = DownloadToFile(url, folder + "/" + QString::number(p + 1) + ".jpg");
            failed += r.outcome == TransferOutcome::Saved ? 0 : 1;
        }
    }
    return failed == 0 ? 0 : 1;
}

// --- the driver -----------------------------------------------------------------------------

struct Measure {
    double wall = 0, cpu = 0;
    bool ok = false;
};

Measure spawnAndMeasure(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    Measure m;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        posix_spawn_file_actions_destroy(&actions);
        return m;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    m.wall = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// Every picture present under run/<gallery>/<n>.jpg with exactly the served bytes.
bool verify(const Shape &shape, const fs::path &outDir, std::string &problem) {
    std::vector<char> buffer;
    for (int g = 0; g < shape.galleries; ++g) {
        for (int p = 0; p < shape.pictures; ++p) {
            const fs::path file =
                outDir / "run" / galleryTitle(g).toStdString() / (std::to_string(p + 1) + ".jpg");
            std::ifstream in(file, std::ios::binary);
            buffer.assign(std::istreambuf_iterator<char>(in), {});
            const QByteArray expected = TestPictureBytes(g_size, pictureName(g, p));
            if (buffer.size() != size_t(expected.size()) ||
                std::memcmp(buffer.data(), expected.data(), buffer.size())) {
                problem = file.string() + (in ? " differs" : " missing");
                return false;
            }
        }
    }
    size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(outDir); it != fs::recursive_directory_iterator(); ++it)
        entries += it->is_regular_file() ? 1 : 0;
    if (entries != size_t(shape.galleries * shape.pictures)) {
        problem = "unexpected extra files";
        return false;
    }
    return true;
}

std::vector<std::string> commandFor(const std::string &client, const std::string &self, int port,
                                    const Shape &shape, const fs::path &outDir) {
    if (client == "pelix" || client == "sequential")
        return {self, "--client", client, std::to_string(port), shape.name, outDir.string()};
    const fs::path list = outDir.parent_path() / (client + "-" + shape.name + ".list");
    std::ofstream out(list);
    for (int g = 0; g < shape.galleries; ++g) {
        const std::string folder = (outDir / "run" / galleryTitle(g).toStdString()).string();
        for (int p = 0; p < shape.pictures; ++p) {
            const std::string url = pictureUrl(port, g, p).toStdString();
            if (client == "curl")
                out << "url = \"" << url << "\"\noutput = \"" << folder << "/" << p + 1 << ".jpg\"\n";
            else
                out << url << "\n  dir=" << folder << "\n  out=" << p + 1 << ".jpg\n";
        }
    }
    if (client == "curl")
        return {"curl",          "--parallel", "--parallel-max",      "8",
                "--create-dirs", "--silent",   "--no-progress-meter", "--show-error",
                "--fail",        "--config",   list.string()};
    return {
        "aria2c",       "-j",         "8", "--quiet", "--auto-file-renaming=false", "--allow-overwrite=true",
        "--input-file", list.string()};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 6 && std::strcmp(argv[1], "--client") == 0) {
        const std::string client = argv[2];
        const int port = std::atoi(argv[3]);
        const Shape &shape = shapeNamed(argv[4]);
        const QString outDir = QFile::decodeName(argv[5]);
        if (const char *size = std::getenv("PELIX_BENCH_SIZE"))
            g_size = std::atoll(size);
        return client == "pelix" ? runPelix(argc, argv, port, shape, outDir)
                                 : runSequential(port, shape, outDir);
    }

    int runs = 5, baselineRuns = 3, latencyMs = 30;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (option == "--baseline-runs")
            baselineRuns = std::atoi(argv[i + 1]);
        else if (option == "--latency-ms")
            latencyMs = std::atoi(argv[i + 1]);
        else if (option == "--size")
            g_size = std::atoll(argv[i + 1]);
        else if (option == "--only")
            only = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    setenv("PELIX_BENCH_SIZE", std::to_string(g_size).c_str(), 1);

    QCoreApplication app(argc, argv);
    PictureServer::Options options;
    options.latency = std::chrono::milliseconds(latencyMs);
    PictureServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the picture server\n");
        return 1;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path scratch = fs::temp_directory_path() / ("pelix-download-bench-" + std::to_string(getpid()));
    fs::create_directories(scratch);

    std::printf("pictures of %lld bytes, %d ms per request, 127.0.0.1:%d; median of %d runs (baseline %d)\n",
                g_size, latencyMs, server.port(), runs, baselineRuns);
    std::printf("%-7s %-11s %9s %9s %9s %9s\n", "shape", "client", "wall s", "cpu s", "wall/pelix",
                "cpu/curl");
    std::vector<std::string> clients;
    for (const std::string client : {"pelix", "curl", "aria2c", "sequential"})
        if (only.empty() || client == "pelix" || client == only)
            clients.push_back(client);
    bool allGood = true;
    for (const Shape &shape : kShapes) {
        std::map<std::string, std::vector<double>> walls, cpus;
        // Round by round rather than client by client, so a change in the machine's load
        // falls on every client alike.
        for (int r = 0; r < std::max(runs, baselineRuns); ++r) {
            for (const std::string &client : clients) {
                if (r >= (client == "sequential" ? baselineRuns : runs))
                    continue;
                const fs::path outDir = scratch / (client + "-" + shape.name);
                fs::remove_all(outDir);
                fs::create_directories(outDir);
                const Measure m = spawnAndMeasure(commandFor(client, self, server.port(), shape, outDir));
                std::string problem;
                if (!m.ok || !verify(shape, outDir, problem)) {
                    std::printf("%-7s %-11s run %d FAILED %s\n", shape.name, client.c_str(), r + 1,
                                m.ok ? problem.c_str() : "(client exit status)");
                    allGood = false;
                }
                walls[client].push_back(m.wall);
                cpus[client].push_back(m.cpu);
                fs::remove_all(outDir);
            }
        }
        const double pelixWall = median(walls["pelix"]), pelixCpu = median(cpus["pelix"]);
        for (const std::string &client : clients) {
            const double wall = median(walls[client]), cpu = median(cpus[client]);
            std::printf("%-7s %-11s %9.2f %9.2f %9.2fx", shape.name, client.c_str(), wall, cpu,
                        wall / pelixWall);
            if (client == "curl")
                std::printf(" %8.2fx", pelixCpu / cpu);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    fs::remove_all(scratch);
    return allGood ? 0 : 1;
}
