// The one way work runs off the window's thread: a pool of threads with stop tokens, reports
// carried back through a mailbox, and the catalogue read that honours the same token.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "catalogue/catalogue.h"
#include "platform/cancelled.h"
#include "platform/jettable.h"
#include "platform/mailbox.h"
#include "platform/worker.h"
#include "platform/workerpool.h"
#include "tests/support/testfiles.h"

using namespace std::chrono_literals;

// Child processes of this test still alive (not zombies): a reader left behind shows up here.
static int runningChildren() {
    int n = 0;
    QDirIterator it(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QStringList pids =
            QString::fromLatin1(readFile(it.next() + "/children")).split(' ', Qt::SkipEmptyParts);
        for (const QString &pid : pids) {
            const QByteArray stat = readFile("/proc/" + pid + "/stat");
            const int end = stat.lastIndexOf(')');
            if (end > 0 && stat.mid(end + 2, 1) != "Z")
                ++n;
        }
    }
    return n;
}

class TestWorker : public QObject {
    Q_OBJECT

private slots:
    void reportsRunInOrderOnTheCreatingThreadAndSurviveAThrow() {
        QStringList errors;
        Mailbox::setErrorHandler([&](const QString &what) { errors << what; });
        WorkerPool pool;
        Worker worker(pool);
        QThread *creator = QThread::currentThread();
        std::vector<int> seen;
        bool allOnCreator = true;
        bool finished = false;
        worker.start(
            [](Worker::Context &context) {
                for (int i = 0; i < 2000; ++i)
                    context.report([i] {
                        if (i == 7)
                            throw std::out_of_range("row 7 does not exist");
                    });
            },
            [&] { finished = true; });
        // A second worker reports into its own mailbox, watched here through `seen`.
        Worker counting(pool);
        counting.start([&seen, &allOnCreator, creator](Worker::Context &context) {
            for (int i = 0; i < 2000; ++i)
                context.report([&seen, &allOnCreator, creator, i] {
                    allOnCreator = allOnCreator && QThread::currentThread() == creator;
                    seen.push_back(i);
                    if (i == 3)
                        throw std::runtime_error("a report that fails");
                });
        });
        QTRY_VERIFY(finished);
        QTRY_COMPARE(seen.size(), size_t(2000));
        for (int i = 0; i < 2000; ++i)
            QCOMPARE(seen[size_t(i)], i);
        QVERIFY(allOnCreator);
        QCOMPARE(errors.size(), 2); // each throw told once; nothing after it lost
        QVERIFY(errors.contains("row 7 does not exist"));
        QVERIFY(!worker.isRunning());
        Mailbox::setErrorHandler({});
    }

    // The job here is slow to wind down: it waits, once it has seen the stop, until the test
    // lets it go. Cancelling and destroying the worker both return while it still waits.
    void cancellingNeverWaitsAndDropsWhatFollows() {
        WorkerPool pool;
        std::binary_semaphore windDown(0);
        std::atomic<bool> sawStop{false}, heldTooLong{false};
        int reportsRun = 0;
        {
            Worker worker(pool);
            worker.start([&](Worker::Context &context) {
                while (!context.stopRequested()) {
                    context.report([&reportsRun] { ++reportsRun; });
                    std::this_thread::sleep_for(1ms);
                }
                sawStop = true;
                heldTooLong = !windDown.try_acquire_for(60s);
                context.report([] { QFAIL("a cancelled worker's report ran"); });
            });
            QTRY_VERIFY_WITH_TIMEOUT(reportsRun > 0, 60000); // running, and heard
            worker.cancel();
            QVERIFY(!worker.isRunning());
        }
        QCOMPARE(pool.running(), size_t(1));
        windDown.release();
        QTRY_COMPARE_WITH_TIMEOUT(pool.running(), size_t(0), 60000);
        QVERIFY(sawStop);
        QVERIFY(!heldTooLong);
        // The job has returned: a report it posted would be waiting to run, and runs here.
        const int heard = reportsRun;
        QCoreApplication::processEvents();
        QCOMPARE(reportsRun, heard);
    }

    void requestStopStillHearsTheEnd() {
        WorkerPool pool;
        Worker worker(pool);
        bool finished = false;
        std::atomic<bool> started{false};
        worker.start(
            [&started](Worker::Context &context) {
                started = true;
                while (!context.stopRequested())
                    std::this_thread::sleep_for(1ms);
                context.report([] {});
            },
            [&] { finished = true; });
        QTRY_VERIFY_WITH_TIMEOUT(started.load(), 60000);
        QVERIFY(worker.isRunning());
        worker.requestStop();
        QTRY_VERIFY(finished);
        QVERIFY(!worker.isRunning());
    }

    void thePoolStopsAndWaitsAtTheEnd() {
        std::atomic<int> ended{0};
        {
            WorkerPool pool;
            for (int i = 0; i < 4; ++i)
                pool.start([&ended](std::stop_token stop) {
                    while (!stop.stop_requested())
                        std::this_thread::sleep_for(1ms);
                    ended++;
                });
            QCOMPARE(pool.running(), size_t(4));
        }
        QCOMPARE(ended.load(), 4);
    }

    // Jobs that keep a core busy never run more at once than the lane's bound, in the order they
    // were started; one cancelled while it waits for a thread never runs, and the Dedicated lane
    // is not held up by a full Cores lane.
    void theCoresLaneIsBounded() {
        WorkerPool pool(2);
        std::mutex mutex;
        std::condition_variable release;
        bool released = false;
        std::atomic<int> now{0}, most{0};
        std::vector<int> order;
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < 6; ++i) {
            workers.push_back(std::make_unique<Worker>(pool));
            workers.back()->start(
                [&, i](Worker::Context &) {
                    const int running = ++now;
                    for (int seen = most; running > seen && !most.compare_exchange_weak(seen, running);)
                        ;
                    std::unique_lock lock(mutex);
                    order.push_back(i);
                    release.wait(lock, [&] { return released; });
                    --now;
                },
                {}, WorkerPool::Lane::Cores);
        }
        QTRY_COMPARE(now.load(), 2);
        workers[4]->cancel(); // still waiting for a thread
        std::atomic<bool> dedicated{false};
        Worker other(pool);
        other.start([&](Worker::Context &) { dedicated = true; });
        QTRY_VERIFY(dedicated.load());
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        release.notify_all();
        // Every job, not just the last started: on two threads the last may end before another.
        QTRY_VERIFY(std::none_of(workers.begin(), workers.end(),
                                 [](const std::unique_ptr<Worker> &w) { return w->isRunning(); }));
        QCOMPARE(most.load(), 2);
        std::lock_guard lock(mutex);
        // Two at a time, so two neighbours may swap; the cancelled one is missing.
        std::sort(order.begin(), order.end());
        QCOMPARE(order, (std::vector<int>{0, 1, 2, 3, 5}));
    }

    // stopAll() reaches a job already running in either lane, not only those waiting: each
    // returns once its token says stop.
    void stopAllReachesRunningJobs_data() {
        QTest::addColumn<int>("lane");
        QTest::newRow("dedicated") << int(WorkerPool::Lane::Dedicated);
        QTest::newRow("cores") << int(WorkerPool::Lane::Cores);
    }
    void stopAllReachesRunningJobs() {
        QFETCH(int, lane);
        std::binary_semaphore started{0};
        std::promise<bool> ended;
        std::future<bool> stopped = ended.get_future();
        WorkerPool pool(2); // after what the job uses: it waits for the job before they go
        pool.start(
            [&](std::stop_token token) {
                started.release();
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                // Bounded, so that a stop that never comes fails the test rather than hangs it.
                never.wait_for(lock, token, 60s, [] { return false; });
                ended.set_value(token.stop_requested());
            },
            WorkerPool::Lane(lane));
        QVERIFY(started.try_acquire_for(30s));
        pool.stopAll();
        QCOMPARE(stopped.wait_for(30s), std::future_status::ready);
        QVERIFY(stopped.get());
    }

    // The catalogue is read by a reader slowed to a crawl: a stop request ends the reading at
    // once, for the thread that reads and for one waiting for it, and no reader is left behind.
    void catalogueReadHonoursTheStopToken() {
        qputenv("PELIX_TEST_READER_ROW_DELAY_US", "100000"); // 36 rows: 3.6 s
        Catalogue catalogue(fixture("catalogue-edge.mdb"));
        std::stop_source readerStop, waiterStop;
        std::atomic<int> cancelled{0};
        std::jthread reader([&] {
            try {
                catalogue.index(readerStop.get_token());
            } catch (const Cancelled &) {
                cancelled++;
            }
        });
        QTRY_COMPARE(runningChildren(), 1);
        std::jthread waiter([&] {
            try {
                catalogue.index(waiterStop.get_token());
            } catch (const Cancelled &) {
                cancelled++;
            }
        });
        QTRY_COMPARE_WITH_TIMEOUT(catalogue.waitingForReading(), 1, 60000);
        // Left alone, each would have the whole catalogue: a thrown Cancelled is the stop honoured.
        waiterStop.request_stop();
        waiter.join();
        QCOMPARE(cancelled.load(), 1);
        readerStop.request_stop();
        reader.join();
        QCOMPARE(cancelled.load(), 2);
        QCOMPARE(runningChildren(), 0);
        qunsetenv("PELIX_TEST_READER_ROW_DELAY_US");

        // A cancelled reading leaves nothing half-done behind: the next one reads the file whole.
        QCOMPARE(catalogue.index()->rowCount(), size_t(36));
    }
};

QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
