// Download benchmark: Pelix's downloader against a one-at-a-time baseline, curl and aria2c, all
// fetching the same pictures from the project's picture server on 127.0.0.1 with a fixed
// latency per request; and, given an https server that download-bench.sh started, Pelix against
// curl over HTTP/2. Each client runs as a child process so its wall time and CPU time are its
// own; every file is checked byte for byte after every run.
//
//   download-bench [--case http|https] [--runs N] [--https-runs N] [--baseline-runs N]
//                  [--latency-ms N] [--size BYTES] [--only NAME] [--record on|off]
//                  [--https-port PORT --cacert FILE [--https-log FILE]]
//
// Fills an https server's document root with the pictures it is to serve:
//   download-bench --write-pictures DIR SIZE
// The two clients that live in this project run as download-bench-client, found beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include <QCoreApplication>

#include "bench/benchpictures.h"
#include "tools/pictureserver.h"

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Pelix with thumbnails on, as a client of its own beside "pelix" (which has them off).
const std::string kThumbnailing = "pelix+thumbnails";

size_t filesIn(const fs::path &folder) {
    std::error_code error;
    size_t n = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

// The pictures of one case, and where they come from.
struct Case {
    Source source;
    qint64 size = 0; // of every picture: testPictureBytes(size, name)
    const Shape *shape = nullptr;
    std::string caFile, accessLog;
};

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
bool verify(const Case &c, const fs::path &outDir, std::string &problem) {
    const Shape &shape = *c.shape;
    std::vector<char> buffer;
    for (int g = 0; g < shape.galleries; ++g) {
        for (int p = 0; p < shape.pictures; ++p) {
            const fs::path file =
                outDir / "run" / galleryTitle(g).toStdString() / (std::to_string(p + 1) + ".jpg");
            std::ifstream in(file, std::ios::binary);
            buffer.assign(std::istreambuf_iterator<char>(in), {});
            const QByteArray expected = c.source.numbered ? demoPictureJpeg(QByteArray::number(g), p + 1)
                                                          : testPictureBytes(c.size, pictureName(g, p));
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

std::vector<std::string> commandFor(const std::string &client, const fs::path &ownClient, const Case &c,
                                    const fs::path &outDir) {
    const Shape &shape = *c.shape;
    if (client == "pelix" || client == "sequential" || client == kThumbnailing) {
        std::vector<std::string> command{ownClient.string(), client == "sequential" ? client : "pelix",
                                         c.source.prefix,    c.source.suffix,
                                         shape.name,         outDir.string()};
        if (c.source.numbered)
            command.push_back("numbered");
        return command;
    }
    const fs::path list = outDir.parent_path() / (client + "-" + shape.name + ".list");
    std::ofstream out(list);
    for (int g = 0; g < shape.galleries; ++g) {
        const std::string folder = (outDir / "run" / galleryTitle(g).toStdString()).string();
        for (int p = 0; p < shape.pictures; ++p) {
            const std::string url = c.source.url(g, p).toStdString();
            if (client == "curl")
                out << "url = \"" << url << "\"\noutput = \"" << folder << "/" << p + 1 << ".jpg\"\n";
            else
                out << url << "\n  dir=" << folder << "\n  out=" << p + 1 << ".jpg\n";
        }
    }
    if (client == "curl") {
        std::vector<std::string> command{"curl",          "--parallel", "--parallel-max",      "8",
                                         "--create-dirs", "--silent",   "--no-progress-meter", "--show-error",
                                         "--fail",        "--config",   list.string()};
        if (!c.caFile.empty())
            command.insert(command.end(), {"--cacert", c.caFile});
        return command;
    }
    return {
        "aria2c",       "-j",         "8", "--quiet", "--auto-file-renaming=false", "--allow-overwrite=true",
        "--input-file", list.string()};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What one client's runs of a case came to.
struct Figures {
    std::vector<double> walls, cpus;
    std::vector<double> thumbnails; // with kThumbnailing: large thumbnails in the cache after each run
    size_t connections = 0;         // the most any run used, from the server's log
    std::set<std::string> protocols;
};

// The lines an nginx access log in download-bench.sh's format ("$connection $server_protocol
// $status") gained since `offset`: the connections they came on and their protocols.
void readAccessLog(const std::string &path, std::uintmax_t offset, Figures &figures) {
    std::ifstream in(path);
    in.seekg(std::streamoff(offset));
    std::set<std::string> connections;
    std::string connection, protocol, status;
    while (in >> connection >> protocol >> status) {
        connections.insert(connection);
        figures.protocols.insert(protocol);
    }
    figures.connections = std::max(figures.connections, connections.size());
}

// Every client `runs` times (the baseline `baselineRuns`), round by round rather than client by
// client so that a change in the machine's load falls on every client alike, checking every file
// after every run. Pelix with its thumbnails (kThumbnailing) reads settings that ask for them, and
// starts each run with the thumbnail cache empty; the thumbnails it left are counted.
bool measure(const Case &c, const std::vector<std::string> &clients, int runs, int baselineRuns,
             const fs::path &ownClient, const fs::path &scratch, std::map<std::string, Figures> &figures) {
    bool allGood = true;
    for (int r = 0; r < std::max(runs, baselineRuns); ++r) {
        for (const std::string &client : clients) {
            if (r >= (client == "sequential" ? baselineRuns : runs))
                continue;
            const fs::path outDir = scratch / (client + "-" + c.shape->name);
            fs::remove_all(outDir);
            fs::create_directories(outDir);
            std::error_code noLog;
            const std::uintmax_t logSize = c.accessLog.empty() ? 0 : fs::file_size(c.accessLog, noLog);
            const bool thumbnailing = client == kThumbnailing;
            fs::remove_all(scratch / "cache");
            setenv("XDG_CONFIG_HOME", (scratch / (thumbnailing ? "config-thumbnails" : "config")).c_str(), 1);
            const Measure m = spawnAndMeasure(commandFor(client, ownClient, c, outDir));
            setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
            if (thumbnailing)
                figures[client].thumbnails.push_back(
                    double(filesIn(scratch / "cache" / "thumbnails" / "large")));
            std::string problem;
            if (!m.ok || !verify(c, outDir, problem)) {
                std::printf("%-7s %-11s run %d FAILED %s\n", c.shape->name, client.c_str(), r + 1,
                            m.ok ? problem.c_str() : "(client exit status)");
                allGood = false;
            }
            Figures &f = figures[client];
            f.walls.push_back(m.wall);
            f.cpus.push_back(m.cpu);
            if (!c.accessLog.empty() && !noLog)
                readAccessLog(c.accessLog, logSize, f);
            fs::remove_all(outDir);
        }
    }
    return allGood;
}

// Pelix with and without thumbnails, alternately, on 1,000 painted pictures of about a megapixel
// (the picture server's /demo/ pictures, made by the server once and then served from memory).
bool measureThumbnails(int runs, int latencyMs, const fs::path &ownClient, const fs::path &scratch) {
    PictureServer::Options options;
    options.latency = std::chrono::milliseconds(latencyMs);
    PictureServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the picture server\n");
        return false;
    }
    const Shape &shape = kShapes[0];
    const Case c{
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/demo/", ".jpg", true}, 0, &shape, {}, {}};
    qint64 bytes = 0;
    for (int g = 0; g < shape.galleries; ++g)
        for (int p = 0; p < shape.pictures; ++p)
            bytes += demoPictureJpeg(QByteArray::number(g), p + 1).size();
    std::printf("\nthumbnails: %d painted JPEG pictures of about a megapixel (%.0f MB), %d ms per request, "
                "127.0.0.1:%d; median of %d runs each, alternately\n",
                shape.galleries * shape.pictures, double(bytes) / 1e6, latencyMs, server.port(), runs);
    // One run first, unmeasured, so that the server has made every picture.
    std::map<std::string, Figures> warmUp;
    measure(c, {"pelix"}, 1, 0, ownClient, scratch, warmUp);
    std::map<std::string, Figures> figures;
    const bool good = measure(c, {"pelix", kThumbnailing}, runs, 0, ownClient, scratch, figures);
    const Figures &off = figures["pelix"], &on = figures[kThumbnailing];
    std::printf("%-20s %9s %9s %24s\n", "thumbnails", "wall s", "cpu s", "thumbnails at the end");
    std::printf("%-20s %9.2f %9.2f\n", "off", median(off.walls), median(off.cpus));
    std::printf("%-20s %9.2f %9.2f %17.0f of %d\n", "on", median(on.walls), median(on.cpus),
                median(on.thumbnails), shape.galleries * shape.pictures);
    std::printf("%-20s %8.3fx %8.3fx   (wall within 2%%: %s)\n", "on/off",
                median(on.walls) / median(off.walls), median(on.cpus) / median(off.cpus),
                median(on.walls) <= 1.02 * median(off.walls) ? "yes" : "NO");
    std::printf("%-20s", "each run, wall s");
    for (size_t r = 0; r < off.walls.size(); ++r)
        std::printf(" %.2f/%.2f", off.walls[r], r < on.walls.size() ? on.walls[r] : 0.0);
    std::printf("   (off/on)\n");
    std::fflush(stdout);
    return good;
}

// The pictures of the https case as files named as their URLs will ask for them.
int writePictures(const fs::path &root, qint64 size) {
    for (int g = 0; g < kHttpsShape.galleries; ++g)
        for (int p = 0; p < kHttpsShape.pictures; ++p) {
            const QByteArray bytes = testPictureBytes(size, pictureName(g, p));
            std::ofstream out(root / (pictureName(g, p).toStdString() + ".jpg"), std::ios::binary);
            if (!out.write(bytes.constData(), bytes.size()))
                return 1;
        }
    return 0;
}

// The benchmark's options, as given on its command line.
struct Options {
    int runs = 5, httpsRuns = 21, baselineRuns = 3, latencyMs = 30, httpsPort = 0;
    qint64 size = 100 * 1024;
    std::string only, onlyCase, caFile, httpsLog, record = "on";
};

std::optional<Options> parseOptions(int argc, char **argv) {
    Options o;
    const std::map<std::string, int *> numbers{{"--runs", &o.runs},
                                               {"--https-runs", &o.httpsRuns},
                                               {"--baseline-runs", &o.baselineRuns},
                                               {"--latency-ms", &o.latencyMs},
                                               {"--https-port", &o.httpsPort}};
    const std::map<std::string, std::string *> texts{{"--only", &o.only},
                                                     {"--case", &o.onlyCase},
                                                     {"--cacert", &o.caFile},
                                                     {"--https-log", &o.httpsLog},
                                                     {"--record", &o.record}};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (const auto n = numbers.find(option); n != numbers.end())
            *n->second = std::atoi(argv[i + 1]);
        else if (const auto t = texts.find(option); t != texts.end())
            *t->second = argv[i + 1];
        else if (option == "--size")
            o.size = std::atoll(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return std::nullopt;
        }
    }
    return o;
}

// The settings the Pelix child reads, instead of the user's: with thumbnails and without, into a
// record and a thumbnail cache of the benchmark's own, never the user's.
void writeSettings(const Options &o, const fs::path &scratch) {
    for (const bool thumbnails : {false, true}) {
        const fs::path config = scratch / (thumbnails ? "config-thumbnails" : "config");
        fs::create_directories(config / "pelix");
        std::ofstream conf(config / "pelix" / "pelix.conf");
        conf << "[download]\n";
        if (!o.caFile.empty())
            conf << "caFile=\"" << fs::absolute(o.caFile).string() << "\"\n";
        // Pelix keeps a record of every run, as a user's does; --record off leaves it out.
        conf << "record=" << (o.record == "off" ? "false" : "true") << "\n";
        // Thumbnails only where the case compares them.
        conf << "thumbnails=" << (thumbnails ? "true" : "false") << "\n";
    }
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
}

// Every shape from the project's picture server, with its latency: false when a run went wrong,
// nullopt when the server would not start.
std::optional<bool> benchHttp(const Options &o, const fs::path &ownClient, const fs::path &scratch) {
    PictureServer::Options options;
    options.latency = std::chrono::milliseconds(o.latencyMs);
    PictureServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the picture server\n");
        return std::nullopt;
    }
    std::printf("http: pictures of %lld bytes, %d ms per request, 127.0.0.1:%d; median of %d runs (baseline "
                "%d)\n",
                o.size, o.latencyMs, server.port(), o.runs, o.baselineRuns);
    std::printf("%-7s %-11s %9s %9s %9s %9s\n", "shape", "client", "wall s", "cpu s", "wall/pelix",
                "cpu/curl");
    std::vector<std::string> clients;
    for (const std::string client : {"pelix", "curl", "aria2c", "sequential"})
        if (o.only.empty() || client == "pelix" || client == o.only)
            clients.push_back(client);
    const Source source{"http://127.0.0.1:" + std::to_string(server.port()) + "/pic/",
                        "?size=" + std::to_string(o.size)};
    bool allGood = true;
    for (const Shape &shape : kShapes) {
        std::map<std::string, Figures> figures;
        allGood = measure({source, o.size, &shape, {}, {}}, clients, o.runs, o.baselineRuns, ownClient,
                          scratch, figures) &&
                  allGood;
        const double pelixWall = median(figures["pelix"].walls), pelixCpu = median(figures["pelix"].cpus);
        for (const std::string &client : clients) {
            const double wall = median(figures[client].walls), cpu = median(figures[client].cpus);
            std::printf("%-7s %-11s %9.2f %9.2f %9.2fx", shape.name, client.c_str(), wall, cpu,
                        wall / pelixWall);
            if (client == "curl")
                std::printf(" %8.2fx", pelixCpu / cpu);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return allGood;
}

// Pelix and curl over HTTP/2 and TLS against the nginx download-bench.sh started.
bool benchHttps(const Options &o, const fs::path &ownClient, const fs::path &scratch) {
    const qint64 httpsSize = 55 * 1024;
    const Case https{{"https://127.0.0.1:" + std::to_string(o.httpsPort) + "/", ".jpg"},
                     httpsSize,
                     &kHttpsShape,
                     fs::absolute(o.caFile).string(),
                     o.httpsLog};
    std::printf("\nhttps: nginx on 127.0.0.1:%d, %d pictures of %lld bytes; median of %d runs\n", o.httpsPort,
                kHttpsShape.galleries * kHttpsShape.pictures, httpsSize, o.httpsRuns);
    std::printf("%-11s %9s %9s %12s  %s\n", "client", "wall s", "cpu s", "connections", "protocol");
    std::map<std::string, Figures> figures;
    const bool good = measure(https, {"pelix", "curl"}, o.httpsRuns, 0, ownClient, scratch, figures);
    for (const std::string client : {"pelix", "curl"}) {
        const Figures &f = figures[client];
        std::string protocols;
        for (const std::string &p : f.protocols)
            protocols += (protocols.empty() ? "" : " ") + p;
        std::printf("%-11s %9.3f %9.3f %12zu  %s\n", client.c_str(), median(f.walls), median(f.cpus),
                    f.connections, protocols.c_str());
    }
    std::printf("%-11s %8.2fx %8.2fx\n", "pelix/curl",
                median(figures["pelix"].walls) / median(figures["curl"].walls),
                median(figures["pelix"].cpus) / median(figures["curl"].cpus));
    std::fflush(stdout);
    return good;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-pictures") == 0)
        return writePictures(argv[2], std::atoll(argv[3]));
    const std::optional<Options> options = parseOptions(argc, argv);
    if (!options)
        return 2;
    const Options &o = *options;
    const bool runHttp = o.onlyCase.empty() || o.onlyCase == "http";
    const bool runThumbnails = o.onlyCase.empty() || o.onlyCase == "thumbnails";
    const bool runHttps = (o.onlyCase.empty() || o.onlyCase == "https") && o.httpsPort > 0;
    if (o.onlyCase == "https" && !runHttps) {
        std::fprintf(stderr,
                     "the https case needs --https-port and --cacert (download-bench.sh gives them)\n");
        return 2;
    }

    QCoreApplication app(argc, argv);
    const fs::path ownClient = fs::read_symlink("/proc/self/exe").parent_path() / "download-bench-client";
    const fs::path scratch = fs::temp_directory_path() / ("pelix-download-bench-" + std::to_string(getpid()));
    writeSettings(o, scratch);
    bool allGood = true;
    if (runHttp) {
        const std::optional<bool> good = benchHttp(o, ownClient, scratch);
        if (!good)
            return 1;
        allGood = *good && allGood;
    }
    if (runHttps)
        allGood = benchHttps(o, ownClient, scratch) && allGood;
    if (runThumbnails)
        allGood = measureThumbnails(o.runs, o.latencyMs, ownClient, scratch) && allGood;
    fs::remove_all(scratch);
    return allGood ? 0 : 1;
}
