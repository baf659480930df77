#include "download/recordwriter.h"

namespace {
using Clock = std::chrono::steady_clock;
// Endings are gathered and written together, at most this often or this many at once.
constexpr auto kFlushInterval = std::chrono::milliseconds(250);
constexpr size_t kFlushBatch = 512;
// A stretch of the plan written in one transaction: short, so that writing one keeps the
// transfers waiting for little longer than a picture takes.
constexpr size_t kStretchGalleries = 16;
constexpr int kStretchPictures = 512;
} // namespace

RecordWriter::RecordWriter(const QString &file, bool wanted) : m_lastFlush(Clock::now()) {
    if (wanted)
        guarded([&] { m_record = std::make_unique<RunRecord>(file); });
}

RecordWriter::~RecordWriter() = default;

template <class Write> void RecordWriter::guarded(Write &&write) {
    try {
        write();
    } catch (const RecordError &e) {
        if (m_error.isEmpty())
            m_error = e.message();
        m_record.reset();
        m_plan.reset();
    }
}

qint64 RecordWriter::addRun(const QString &folder, const QString &workingDirectory,
                            std::unique_ptr<CataloguePlan> plan) {
    if (!m_record)
        return 0;
    guarded([&] {
        m_freshRun = m_record->addRun(folder, workingDirectory);
        m_runs.insert(m_freshRun);
        m_plan = std::move(plan);
    });
    return m_record ? m_freshRun : 0;
}

void RecordWriter::continueRuns(const std::set<qint64> &runs) {
    m_runs.insert(runs.begin(), runs.end());
    for (qint64 run : runs)
        if (m_record)
            guarded([&] { m_record->resumeRun(run); });
}

void RecordWriter::recordPlan(int galleries, std::chrono::microseconds budget) {
    const Clock::time_point until = Clock::now() + budget;
    while (m_plan && m_record && (m_recordedGalleries < galleries || Clock::now() < until)) {
        std::vector<PlannedGallery> stretch;
        int pictures = 0;
        try {
            while (stretch.size() < kStretchGalleries && pictures < kStretchPictures) {
                std::optional<PlannedGallery> g = m_plan->next();
                if (!g) {
                    m_planDone = true;
                    break;
                }
                pictures += int(g->toFetch.size());
                stretch.push_back(std::move(*g));
            }
        } catch (const std::exception &) {
            // The fetching walk meets the same fault and reports it.
            m_plan.reset();
        }
        guarded([&] { m_record->addGalleries(m_freshRun, m_recordedGalleries, stretch); });
        m_recordedGalleries += int(stretch.size());
        m_plannedPictures += pictures;
        if (m_planDone)
            m_plan.reset();
    }
}

void RecordWriter::pictureSaved(qint64 run, int gallery, int position, qint64 bytes, const QByteArray &sha256,
                                bool reused, const std::optional<FileStamp> &stamp) {
    if (m_record && run > 0)
        m_record->pictureSaved(run, gallery, position, bytes, sha256, reused, stamp);
}

void RecordWriter::pictureSuspected(qint64 run, int gallery, int position) {
    if (m_record && run > 0)
        m_record->pictureSuspected(run, gallery, position);
}

void RecordWriter::pictureFailed(qint64 run, int gallery, int position, const PictureFailure &failure) {
    if (m_record && run > 0)
        m_record->pictureFailed(run, gallery, position, failure);
}

void RecordWriter::flushIfDue() {
    if (!m_record || (m_record->unflushed() < kFlushBatch && Clock::now() - m_lastFlush < kFlushInterval))
        return;
    guarded([&] { m_record->flush(); });
    m_lastFlush = Clock::now();
}

void RecordWriter::finish(RunEnding ending) {
    try {
        for (qint64 run : m_runs)
            if (m_record)
                guarded([&] { m_record->finishRun(run, ending); });
    } catch (const std::exception &e) {
        if (m_error.isEmpty())
            m_error = QString::fromLocal8Bit(e.what());
    }
}
