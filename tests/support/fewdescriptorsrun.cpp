// A download run as pelix-cli makes one, in a process of its own, so that a test can start it
// under a descriptor limit (set in the child before it runs) lower than its own:
//   fewdescriptorsrun WORK_FOLDER BASE_URL GALLERIES PICTURES
// fetches GALLERIES galleries of PICTURES pictures each, BASE_URL/pic/g<k>-<n>?size=512, into
// WORK_FOLDER/CaChe, and prints the descriptor limit it ran under and the run's summary.

#include <cstdio>

#include <QCoreApplication>

#include "download/downloadrun.h"
#include "platform/descriptorlimit.h"
#include "platform/workerpool.h"

int main(int argc, char **argv) {
    const long limit = DescriptorLimit::raiseToHard();
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 5)
        return 2;
    const QString base = args[2];
    const int galleries = args[3].toInt(), pictures = args[4].toInt();
    std::vector<DownloadRow> rows;
    for (int k = 0; k < galleries; ++k)
        rows.push_back({k, QStringLiteral("g%1").arg(k), k + 1});
    auto lookup = [base, pictures](const QString &title) {
        std::vector<std::optional<QString>> urls;
        for (int n = 0; n < pictures; ++n)
            urls.emplace_back(QStringLiteral("%1/pic/%2-%3?size=512").arg(base, title, QString::number(n)));
        return urls;
    };
    WorkerPool pool;
    DownloadRun run(pool, lookup, args[1], std::move(rows));
    QObject::connect(&run, &DownloadRun::finished, [&](const DownloadSummary &s) {
        std::printf("limit %ld\nsaved %d\nfailed %d\ngalleries %d\nerror %s\nrecord %s\n", limit,
                    s.picturesSaved, s.picturesFailed, s.galleries, qPrintable(s.error),
                    qPrintable(s.recordError));
        QCoreApplication::exit(0);
    });
    run.start();
    return QCoreApplication::exec();
}
