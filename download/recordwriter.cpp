#include "download/recordwriter.h"

#include <algorithm>
#include <chrono>

namespace {
using Clock = std::chrono::steady_clock;
// Endings are gathered and written together, at most this often or this many at once.
constexpr auto kFlushInterval = std::chrono::milliseconds(250);
constexpr size_t kFlushBatch = 512;
// When the record falls behind (another program holds it, say), the run waits for it rather than
// gather endings without end.
constexpr size_t kMostUnwritten = 16 * kFlushBatch;
// A stretch of the plan written in one transaction: short, so that the endings written after it
// and a gallery the fetching waits for are not held up for long.
constexpr size_t kStretchGalleries = 16;
constexpr int kStretchPictures = 512;
} // namespace

RecordWriter::RecordWriter(const QString &file, bool wanted) : m_file(file) {
    if (!wanted)
        return;
    // The writer opens its connection while this one opens and the run makes its folder: its
    // first stretch of the plan is what the first request waits for.
    startWriting();
    guarded([&] { m_record = std::make_unique<RunRecord>(file); });
}

RecordWriter::~RecordWriter() {
    if (!m_writer.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_abandoned = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

RunRecord *RecordWriter::record() const {
    const std::lock_guard lock(m_mutex);
    return m_failed ? nullptr : m_record.get();
}

QString RecordWriter::error() const {
    const std::lock_guard lock(m_mutex);
    return m_error;
}

void RecordWriter::failWith(const QString &error) {
    {
        const std::lock_guard lock(m_mutex);
        if (m_error.isEmpty())
            m_error = error;
        m_failed = true;
        m_planEnded = true;
        m_entries.clear();
    }
    m_progress.notify_all();
}

// Answers whether `write` went through; a record that failed is let go, on either thread.
template <class Write> bool RecordWriter::guarded(Write &&write) {
    try {
        write();
        return true;
    } catch (const RecordError &e) {
        failWith(e.message());
    } catch (const std::exception &e) {
        failWith(QStringLiteral("下载记录读写失败：%1").arg(QString::fromLocal8Bit(e.what())));
    }
    return false;
}

qint64 RecordWriter::addRun(const QString &folder, const QString &workingDirectory,
                            std::unique_ptr<CataloguePlan> plan) {
    if (!record() || !guarded([&] { m_freshRun = m_record->addRun(folder, workingDirectory); }))
        return 0;
    {
        const std::lock_guard lock(m_mutex);
        m_runs.insert(m_freshRun);
        m_plan = std::move(plan);
        m_planEnded = !m_plan;
    }
    startWriting();
    return m_freshRun;
}

void RecordWriter::continueRuns(const std::set<qint64> &runs) {
    for (qint64 run : runs) {
        if (!record() || !guarded([&] { m_record->resumeRun(run); }))
            return;
        const std::lock_guard lock(m_mutex);
        m_runs.insert(run);
    }
    startWriting();
}

void RecordWriter::startWriting() {
    if (!m_writer.joinable() && !m_failed)
        m_writer = std::jthread([this] { write(); });
}

bool RecordWriter::awaitPlanned(int galleries, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    const auto planned = [&] { return m_planEnded || m_recordedGalleries >= galleries; };
    if (planned())
        return true;
    m_galleriesAwaited = std::max(m_galleriesAwaited, galleries);
    m_wake.notify_one();
    return m_progress.wait(lock, stop, planned);
}

qint64 RecordWriter::written() const {
    const std::lock_guard lock(m_mutex);
    return m_written;
}

std::optional<int> RecordWriter::plannedPictures() const {
    const std::lock_guard lock(m_mutex);
    return m_planDone ? std::optional(m_plannedPictures) : std::nullopt;
}

void RecordWriter::hand(Entry entry) {
    std::unique_lock lock(m_mutex);
    m_progress.wait(lock, [&] { return m_failed || m_entries.size() < kMostUnwritten; });
    if (m_failed || !m_writer.joinable())
        return;
    m_entries.push_back(std::move(entry));
    if (m_entries.size() == kFlushBatch)
        m_wake.notify_one();
}

void RecordWriter::pictureSaved(qint64 run, int gallery, int position, qint64 bytes, const QByteArray &sha256,
                                bool reused, const std::optional<FileStamp> &stamp) {
    if (run > 0)
        hand({Entry::Saved, run, gallery, position, bytes, sha256, reused, stamp, {}});
}

void RecordWriter::pictureFailed(qint64 run, int gallery, int position, const PictureFailure &failure) {
    if (run > 0)
        hand({Entry::Failed, run, gallery, position, 0, {}, false, std::nullopt, failure});
}

void RecordWriter::pictureSuspected(qint64 run, int gallery, int position) {
    if (run > 0)
        hand({Entry::Suspected, run, gallery, position, 0, {}, false, std::nullopt, {}});
}

void RecordWriter::finish(RunEnding ending) {
    {
        const std::lock_guard lock(m_mutex);
        m_finishing = ending;
    }
    m_wake.notify_one();
    try {
        if (m_writer.joinable())
            m_writer.join();
    } catch (const std::exception &e) {
        failWith(QString::fromLocal8Bit(e.what()));
    }
}

// Called and returning with `lock` held; writes one stretch of the plan without it.
bool RecordWriter::writePlanStretch(RunRecord &record, std::unique_lock<std::mutex> &lock) {
    CataloguePlan &plan = *m_plan;
    const int first = m_recordedGalleries;
    // A gallery the fetching waits for is written alone, at once; the rest in longer stretches.
    const size_t wanted =
        std::min(m_galleriesAwaited > first ? size_t(m_galleriesAwaited - first) : kStretchGalleries,
                 kStretchGalleries);
    lock.unlock();
    std::vector<PlannedGallery> stretch;
    int pictures = 0;
    bool ended = false, done = false;
    try {
        while (stretch.size() < wanted && pictures < kStretchPictures) {
            std::optional<PlannedGallery> g = plan.next();
            if (!g) {
                ended = done = true;
                break;
            }
            pictures += int(g->toFetch.size());
            stretch.push_back(std::move(*g));
        }
    } catch (const std::exception &) {
        // The fetching walk meets the same fault and reports it.
        ended = true;
    }
    const bool written = guarded([&] { record.addGalleries(m_freshRun, first, stretch); });
    lock.lock();
    if (written) {
        m_recordedGalleries += int(stretch.size());
        m_plannedPictures += pictures;
    }
    if (ended || !written) {
        m_plan.reset();
        m_planEnded = true;
        m_planDone = done && written;
    }
    m_progress.notify_all();
    return written;
}

// The writer's thread: opens a connection of its own, then writes the plan ahead and the endings
// as they come, until the run finishes.
void RecordWriter::write() {
    std::unique_ptr<RunRecord> record;
    guarded([&] { record = std::make_unique<RunRecord>(m_file); });
    std::unique_lock lock(m_mutex);
    Clock::time_point lastFlush = Clock::now();
    for (;;) {
        if (m_abandoned)
            break;
        if (m_failed) {
            // Nothing more is written; the run's endings are dropped until it finishes.
            if (m_finishing)
                break;
            m_wake.wait(lock);
            continue;
        }
        // A gallery the fetching waits for comes first.
        if (m_plan && !m_finishing && m_recordedGalleries < m_galleriesAwaited) {
            writePlanStretch(*record, lock);
            continue;
        }
        if (!m_entries.empty() &&
            (m_finishing || m_entries.size() >= kFlushBatch || Clock::now() - lastFlush >= kFlushInterval)) {
            std::vector<Entry> batch = std::exchange(m_entries, {});
            lock.unlock();
            m_progress.notify_all();
            const bool written = guarded([&] {
                for (const Entry &e : batch)
                    switch (e.kind) {
                    case Entry::Saved:
                        record->pictureSaved(e.run, e.gallery, e.position, e.bytes, e.sha256, e.reused,
                                             e.stamp);
                        break;
                    case Entry::Failed:
                        record->pictureFailed(e.run, e.gallery, e.position, e.failure);
                        break;
                    case Entry::Suspected:
                        record->pictureSuspected(e.run, e.gallery, e.position);
                        break;
                    }
                record->flush();
            });
            lastFlush = Clock::now();
            lock.lock();
            if (written)
                m_written += qint64(batch.size());
            continue;
        }
        if (m_finishing) {
            const std::set<qint64> runs = m_runs;
            const RunEnding ending = *m_finishing;
            lock.unlock();
            for (qint64 run : runs)
                if (!guarded([&] { record->finishRun(run, ending); }))
                    break;
            lock.lock();
            break;
        }
        if (m_plan) {
            writePlanStretch(*record, lock);
            continue;
        }
        if (m_entries.empty())
            m_wake.wait(lock);
        else
            m_wake.wait_until(lock, lastFlush + kFlushInterval);
    }
    lock.unlock();
    // Closed on the thread that opened it.
    record.reset();
}
