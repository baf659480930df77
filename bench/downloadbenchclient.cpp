// The download benchmark's clients that live in this project, each run by download-bench as a
// child process so that its wall and CPU time are its own:
//
//   download-bench-client pelix|sequential PREFIX SUFFIX SHAPE OUTDIR [numbered]
//
// fetches the pictures of SHAPE (at PREFIX + name + SUFFIX, or with `numbered` at PREFIX +
// gallery/number + SUFFIX) into OUTDIR/run/<title>/<n>.jpg. Pelix makes their thumbnails as
// pelix-cli does, when its settings ask for them.
#include <cstring>
#include <filesystem>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "bench/benchpictures.h"
#include "download/downloadrun.h"
#include "platform/httptransfers.h"
#include "platform/workerpool.h"
#include "settings/downloadsettingsstore.h"
#include "thumbnails/thumbnailermodule.h"
#include "tools/singletransfer.h"

namespace fs = std::filesystem;

namespace {

int runPelix(int argc, char **argv, const Source &source, const Shape &shape, const QString &outDir) {
    QCoreApplication app(argc, argv);
    std::vector<DownloadRow> rows;
    for (int g = 0; g < shape.galleries; ++g)
        rows.push_back({g, galleryTitle(g)});
    auto lookup = [source, shape](const QString &title) {
        const int g = title.mid(2).toInt();
        std::vector<std::optional<QString>> urls;
        for (int p = 0; p < shape.pictures; ++p)
            urls.push_back(QString::fromLatin1(source.url(g, p)));
        return urls;
    };
    // As the program reads them: the driver points XDG_CONFIG_HOME at its own settings file.
    WorkerPool pool;
    const DownloadSettings settings = loadDownloadSettings();
    DownloadRun worker(pool, lookup, outDir, rows, settings);
    std::unique_ptr<ThumbnailerModule> thumbnailer;
    if (settings.thumbnails) {
        // As pelix-cli makes them, from the module it loads (the one beside it).
        thumbnailer = std::make_unique<ThumbnailerModule>(
            QList{128, 256}, QStringLiteral(PELIX_PROGRAM_DIR "/pelix-thumbnailer.so"));
        QObject::connect(&worker, &DownloadRun::pictureSaved,
                         [&thumbnailer](const QList<int> &, const QString &, int, const QString &file) {
                             thumbnailer->add(file);
                         });
    }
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
int runSequential(const Source &source, const Shape &shape, const QString &outDir) {
    int failed = 0;
    for (int g = 0; g < shape.galleries; ++g) {
        const QString folder = outDir + "/run/" + galleryTitle(g);
        QDir().mkpath(folder);
        for (int p = 0; p < shape.pictures; ++p) {
            const QByteArray url = source.url(g, p);
            if (!checkConnection(url)) {
                ++failed;
                continue;
            }
            const TransferResult r = downloadToFile(url, folder + "/" + QString::number(p + 1) + ".jpg");
            failed += r.outcome == TransferOutcome::Saved ? 0 : 1;
        }
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if ((argc != 6 && argc != 7) ||
        (std::strcmp(argv[1], "pelix") != 0 && std::strcmp(argv[1], "sequential") != 0)) {
        std::fputs("usage: download-bench-client pelix|sequential PREFIX SUFFIX SHAPE OUTDIR [numbered]\n",
                   stderr);
        return 2;
    }
    const Source source{argv[2], argv[3], argc == 7 && std::strcmp(argv[6], "numbered") == 0};
    const Shape &shape = shapeNamed(argv[4]);
    const QString outDir = QFile::decodeName(argv[5]);
    return std::strcmp(argv[1], "pelix") == 0 ? runPelix(argc, argv, source, shape, outDir)
                                              : runSequential(source, shape, outDir);
}
