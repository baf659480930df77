// Times the catalogue on a large file: reading it into the index, and searches from keyword
// to the last row in the gallery list. Prints its figures; asserts nothing.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>

#include "catalogue/catalogue.h"
#include "catalogue/gallerylistmodel.h"
#include "catalogue/gallerysearch.h"
#include "platform/workerpool.h"

using Clock = std::chrono::steady_clock;
static double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

static double timedSearch(GallerySearch &search, GalleryListModel &list, const QString &keyword, int *rows) {
    QEventLoop loop;
    QObject::connect(&search, &GallerySearch::finished, &loop, &QEventLoop::quit);
    const auto start = Clock::now();
    search.query(keyword);
    loop.exec();
    const double elapsed = ms(Clock::now() - start);
    *rows = list.rowCount();
    return elapsed;
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CATALOGUE.mdb [runs]\n", argv[0]);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    Catalogue db(path);
    WorkerPool pool;
    const auto t0 = Clock::now();
    const auto index = db.index();
    const double build = ms(Clock::now() - t0);
    std::printf("catalogue          %s (%.1f MB)\n", qPrintable(path), QFileInfo(path).size() / 1048576.0);
    std::printf("rows               %zu, galleries %zu\n", index->rowCount(),
                index->searchGalleries(QString()).size());
    std::printf("index build        %.0f ms\n", build);

    GalleryListModel list;
    GallerySearch search(pool, db, list);
    // A word that occurs in some titles: the first character of the newest title.
    const QString word = index->searchGalleries(QString()).front().title.left(1);
    for (const auto &[label, keyword] :
         {std::pair{"whole catalogue", QString()}, std::pair{"one word", word}}) {
        std::vector<double> times;
        int rows = 0;
        for (int i = 0; i < runs; ++i)
            times.push_back(timedSearch(search, list, keyword, &rows));
        std::sort(times.begin(), times.end());
        std::printf("search %-15s keyword \"%s\": %d rows, median %.1f ms (min %.1f, max %.1f) keyword to "
                    "last row in the list\n",
                    label, qPrintable(keyword), rows, times[times.size() / 2], times.front(), times.back());
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory        %.1f MB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
