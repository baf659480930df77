// Times the catalogue on a large file: reading it into the index, and searches from keyword
// to the last row in the gallery list; or, with --refuse, how long a file that is no catalogue
// takes to be refused. Both say how much memory the catalogue reader process took. Prints its
// figures; asserts nothing.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include "app/gallerylistmodel.h"
#include "app/gallerysearch.h"
#include "catalogue/catalogue.h"
#include "platform/jettable.h"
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

// The largest anonymous memory (heap, stacks: not the pages of a mapped file) any child process
// had, looked at every 2 ms while the watch lasts. The catalogue reader is the only child.
class ChildMemoryWatch {
public:
    ChildMemoryWatch()
        : m_thread([this] {
              while (!m_done) {
                  sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~ChildMemoryWatch() { stop(); }
    void stop() {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    double peakAnonymousMb() const { return m_peakKb / 1024.0; }

private:
    void sample() {
        const QString tasks = QStringLiteral("/proc/self/task");
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks + '/' + task + QStringLiteral("/children"));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &pid : children.readAll().split(' ')) {
                QFile status(QStringLiteral("/proc/%1/status").arg(QString::fromLatin1(pid.trimmed())));
                if (pid.trimmed().isEmpty() || !status.open(QIODevice::ReadOnly))
                    continue;
                for (const QByteArray &line : status.readAll().split('\n'))
                    if (line.startsWith("RssAnon:"))
                        m_peakKb = std::max(m_peakKb, line.mid(8).trimmed().split(' ').first().toLongLong());
            }
        }
    }

    std::atomic<bool> m_done{false};
    qint64 m_peakKb = 0;
    std::thread m_thread;
};

static void printReaderMemory(const ChildMemoryWatch &watch) {
    struct rusage children {};
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("reader peak RSS    %.1f MB (whole process, the file's pages it touched included)\n",
                children.ru_maxrss / 1024.0);
    std::printf("reader peak anon   %.1f MB (its own memory, not the file's pages; sampled every 2 ms)\n",
                watch.peakAnonymousMb());
}

// A file that is no catalogue, refused: how long that takes and what the reader took meanwhile.
static int refuse(const QString &path) {
    Catalogue db(path);
    ChildMemoryWatch watch;
    const auto start = Clock::now();
    try {
        db.index();
        watch.stop();
        std::printf("%s was read as a catalogue\n", qPrintable(path));
        return 1;
    } catch (const JetError &e) {
        const double elapsed = ms(Clock::now() - start);
        watch.stop();
        std::printf("not a catalogue    %s (%.1f GB)\n", qPrintable(path),
                    QFileInfo(path).size() / (1024.0 * 1048576.0));
        std::printf("refused in         %.0f ms: %s\n", elapsed, qPrintable(e.message()));
    }
    printReaderMemory(watch);
    return 0;
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 3 && QByteArray(argv[1]) == "--refuse")
        return refuse(QString::fromLocal8Bit(argv[2]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CATALOGUE.mdb [runs]\n       %s --refuse NOT-A-CATALOGUE\n", argv[0],
                     argv[0]);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    WorkerPool pool;
    const auto db = std::make_shared<const Catalogue>(path);
    ChildMemoryWatch watch;
    const auto t0 = Clock::now();
    const auto index = db->index();
    const double build = ms(Clock::now() - t0);
    watch.stop();
    std::printf("catalogue          %s (%.1f MB)\n", qPrintable(path), QFileInfo(path).size() / 1048576.0);
    std::printf("rows               %zu, galleries %zu\n", index->rowCount(),
                index->searchGalleries(QString()).size());
    std::printf("index build        %.0f ms\n", build);
    printReaderMemory(watch);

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
    std::printf("peak memory        %.1f MB (this process: the index and the list)\n",
                usage.ru_maxrss / 1024.0);
    return 0;
}
