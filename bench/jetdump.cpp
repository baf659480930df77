/*
 * Times getting an index from the database file named on the command line and one search of it,
 * then prints both times and the first galleries found.
 */
#include <chrono>
#include <cstdio>
#include <QCoreApplication>
#include "catalogue/gallerydatabase.h"
#include "platform/jettable.h"
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto t0 = std::chrono::steady_clock::now();
    // Constructed after t0, so its cost counts in the build figure along with index().
    GalleryDatabase db(QString::fromLocal8Bit(argv[1]));
    auto ix = db.index();
    auto t1 = std::chrono::steady_clock::now();
    auto g = ix->searchGalleries(QString());
    auto t2 = std::chrono::steady_clock::now();
    std::printf("rows %zu galleries %zu build %.1f ms search %.1f ms\n", ix->rowCount(), g.size(),
        std::chrono::duration<double, std::milli>(t1 - t0).count(), std::chrono::duration<double, std::milli>(t2 - t1).count());
    // Stops after 40 rows; \N keeps a missing count apart from an empty one.
    for (size_t i = 0; i < g.size() && i < 40; ++i)
        std::printf("%s\t%s\n", qPrintable(g[i].title), g[i].count ? qPrintable(*g[i].count) : "\\N");
}
