/*
 * Keeps a gallery's pictures as rows and decides which get a thumbnail decoded and which give
 * theirs up. A new list, a saved picture, scrolling or a new cache limit starts a timer; decodeNow
 * then hands the decoder a fresh queue, onDecoded stores each result within the byte limit, and
 * publish tells the view about the collected rows. m_cached and m_cacheBytes mirror the thumbnails
 * held in m_items, so the three must change together.
 */
#include "app/thumbnailmodel.h"

#include <algorithm>
#include <utility>

#include <QHash>
#include <QThread>

#include "thumbnails/thumbnailer.h"

namespace {
// Thumbnails are small and quick to decode: as many jobs as cores, at most a few.
int decodingJobs() {
    return std::clamp(QThread::idealThreadCount(), 1, 4);
}
} // namespace

ThumbnailModel::ThumbnailModel(WorkerPool &pool, QSize box, qreal devicePixelRatio, QObject *parent,
                               Thumbnailer *thumbnailer)
    : QAbstractListModel(parent), m_box(box), m_devicePixelRatio(devicePixelRatio),
      m_thumbnailer(thumbnailer), m_decoder(pool, decodingJobs(), nullptr, ThumbnailCache()) {
    // Scrolling asks many times a second; the queue is worked out once the asking pauses for a
    // turn of the event loop.
    m_schedule.setSingleShot(true);
    m_schedule.setInterval(0);
    connect(&m_schedule, &QTimer::timeout, this, &ThumbnailModel::decodeNow);
    connect(&m_decoder, &ImageDecoder::decoded, this, &ThumbnailModel::onDecoded);
    // About a frame: thumbnails arrive hundreds a second, and each repaint of the grid takes the
    // window's thread away from the user.
    m_publish.setSingleShot(true);
    m_publish.setInterval(16);
    connect(&m_publish, &QTimer::timeout, this, &ThumbnailModel::publish);
}

// Thumbnails are carried over by file name, so a picture keeps its own even if its row moves.
// Missing and Broken results are not carried over, so those files are tried again.
void ThumbnailModel::setPictures(std::vector<RunRecord::PictureState> pictures) {
    QHash<QString, QPixmap> kept;
    for (const Item &item : m_items)
        if (!item.thumbnail.isNull())
            kept.insert(item.picture.file, item.thumbnail);
    beginResetModel();
    // The collected row numbers belong to the old list; published later, they could point at other
    // pictures or past the end.
    m_changed.clear();
    m_publish.stop();
    m_items.clear();
    m_cached.clear();
    m_cacheBytes = 0;
    m_items.reserve(pictures.size());
    for (RunRecord::PictureState &p : pictures) {
        Item item;
        item.picture = std::move(p);
        if (item.picture.state == RunRecord::PictureState::Saved) {
            if (auto found = kept.constFind(item.picture.file); found != kept.constEnd()) {
                item.thumbnail = *found;
                item.decode = Item::Decode::Done;
                // The item is not in the list yet, so the present size is the row it is about to
                // get.
                m_cached.insert(int(m_items.size()));
                m_cacheBytes += qint64(found->width()) * found->height() * found->depth() / 8;
            }
        }
        m_items.push_back(std::move(item));
    }
    endResetModel();
    scheduleDecoding();
}

// Without gaps a position is its own row, which the first test finds at once. Otherwise a binary
// search is used, which needs the items in ascending order of position. With positions 0, 1 and 3,
// position 3 gives row 2, while position 2 also lands on row 2, does not match and gives -1.
int ThumbnailModel::rowOfPosition(int position) const {
    if (position >= 0 && position < int(m_items.size()) &&
        m_items[size_t(position)].picture.position == position)
        return position;
    auto it = std::lower_bound(m_items.begin(), m_items.end(), position,
                               [](const Item &item, int p) { return item.picture.position < p; });
    return it != m_items.end() && it->picture.position == position ? int(it - m_items.begin()) : -1;
}

void ThumbnailModel::pictureSaved(int position, const QString &file) {
    const int row = rowOfPosition(position);
    if (row < 0)
        return;
    Item &item = m_items[size_t(row)];
    // A suspected stand-in saved again is another picture now.
    if (item.picture.file != file ||
        (item.picture.state == RunRecord::PictureState::Saved && !item.picture.suspect))
        return;
    item.picture.state = RunRecord::PictureState::Saved;
    item.picture.failure = {};
    item.picture.suspect = false;
    forget(row);
    // forget leaves the decode state alone when there was no thumbnail, so an earlier Missing or
    // Broken has to be reset here for the file to be queued again.
    item.decode = Item::Decode::NotYet;
    emit dataChanged(index(row), index(row));
    scheduleDecoding();
}

// A failure reported for a picture that is already saved changes nothing.
void ThumbnailModel::pictureFailed(int position, const QString &url, const QString &reason) {
    const int row = rowOfPosition(position);
    if (row < 0)
        return;
    Item &item = m_items[size_t(row)];
    if (item.picture.url != url || item.picture.state == RunRecord::PictureState::Saved)
        return;
    item.picture.state = RunRecord::PictureState::Failed;
    item.picture.failure = failureOfText(reason);
    emit dataChanged(index(row), index(row));
    // No decoding follows a failure, so the row is settled at once instead of through publish.
    emit settled(row);
}

void ThumbnailModel::pictureSuspected(int position, const QString &url) {
    const int row = rowOfPosition(position);
    if (row < 0)
        return;
    Item &item = m_items[size_t(row)];
    if (item.picture.url != url || item.picture.suspect)
        return;
    item.picture.suspect = true;
    emit dataChanged(index(row), index(row));
}

void ThumbnailModel::setVisibleRows(int first, int last) {
    if (first == m_first && last == m_last)
        return;
    m_first = first;
    m_last = last;
    scheduleDecoding();
}

void ThumbnailModel::scheduleDecoding() {
    m_schedule.start();
}

// Rows between the given one and the visible range: with 10 to 20 on screen, row 7 gives 3, row 15
// gives 0 and row 24 gives 4. Before a range is known, rows count from the top.
int ThumbnailModel::distance(int row) const {
    if (m_last < m_first)
        return row;
    return row < m_first ? m_first - row : row > m_last ? row - m_last : 0;
}

bool ThumbnailModel::needsDecoding(int row) const {
    const Item &item = m_items[size_t(row)];
    return item.picture.state == RunRecord::PictureState::Saved && item.decode == Item::Decode::NotYet;
}

void ThumbnailModel::decodeNow() {
    const int n = int(m_items.size());
    // As many rows as the cache can hold at the largest thumbnail size, nearest the screen first;
    // rows further away wait until they are scrolled nearer.
    const qint64 largest = qint64(m_box.width()) * m_box.height() * 4;
    // The range may reach past a list that has since become shorter, hence the clamping. With no
    // range yet, 0 and -1 leave the first loop empty and let the outward walk begin at row 0.
    const int first = m_last < m_first ? 0 : std::clamp(m_first, 0, n);
    const int last = m_last < m_first ? -1 : std::clamp(m_last, -1, n - 1);
    const int onScreen = std::max(0, last - first + 1);
    // With the default limit of 64 MiB and a box of 160 by 120, a thumbnail takes up to 76,800
    // bytes and the budget is 873 rows. Rows on screen are all considered even if the limit is
    // smaller.
    const int budget = std::max<qint64>(onScreen, m_cacheLimit / std::max<qint64>(1, largest));
    std::vector<ImageDecoder::Request> queue;
    auto consider = [&](int row) {
        if (needsDecoding(row))
            queue.push_back({row, m_items[size_t(row)].picture.file, m_box});
    };
    // Counts the rows walked past, not the ones queued. Counting only queued rows would reach
    // further out than the cache can hold, and those thumbnails would push out nearer ones or be
    // dropped on arrival.
    int taken = 0;
    for (int row = first; row <= last; ++row, ++taken)
        consider(row);
    // Outwards from the screen, the rows below first: scrolling goes down more often than up.
    for (int d = 1; taken < budget && (last + d < n || first - d >= 0); ++d) {
        // With rows 10 to 20 on screen the order is 21, 9, 22, 8 and so on; once one end of the
        // list is reached, the other side goes on alone.
        if (last + d < n) {
            consider(last + d);
            ++taken;
        }
        if (first - d >= 0 && taken < budget) {
            consider(first - d);
            ++taken;
        }
    }
    m_decoder.setQueue(std::move(queue));
}

// Going back to NotYet is what lets decodeNow queue the row again when it comes near the screen.
void ThumbnailModel::forget(int row) {
    Item &item = m_items[size_t(row)];
    if (item.thumbnail.isNull())
        return;
    m_cacheBytes -= qint64(item.thumbnail.width()) * item.thumbnail.height() * item.thumbnail.depth() / 8;
    item.thumbnail = QPixmap();
    item.decode = Item::Decode::NotYet;
    m_cached.erase(row);
}

void ThumbnailModel::onDecoded(int row, const QString &file, const ImageDecoder::Result &result) {
    // The list may have been replaced while the file was being decoded, so the row must still
    // exist, name the same file and be saved.
    if (row >= int(m_items.size()) || m_items[size_t(row)].picture.file != file ||
        m_items[size_t(row)].picture.state != RunRecord::PictureState::Saved)
        return;
    Item &item = m_items[size_t(row)];
    if (result.outcome == ImageDecoder::Result::Decoded) {
        // Handed over before the room check, so the work also serves the cache on disk when the
        // row does not keep its thumbnail.
        if (!result.fromCache && m_thumbnailer)
            m_thumbnailer->add(file);
        QPixmap pixmap = QPixmap::fromImage(result.image);
        pixmap.setDevicePixelRatio(m_devicePixelRatio);
        const qint64 bytes = qint64(pixmap.width()) * pixmap.height() * pixmap.depth() / 8;
        // Room is made by the rows furthest from the screen; a row further than all of them
        // (scrolled away while it was decoded) is not kept.
        while (m_cacheBytes + bytes > m_cacheLimit && !m_cached.empty()) {
            // The set is ordered by row and distance grows away from the screen, so the furthest
            // row is either the first or the last. With 10 to 20 on screen and 2 to 25 cached, row
            // 2 at distance 8 goes before row 25 at 5. A new row at distance 9 is dropped instead
            // and stays NotYet; one on screen always gets its place.
            const int low = *m_cached.begin(), high = *m_cached.rbegin();
            const int furthest = distance(low) > distance(high) ? low : high;
            if (distance(furthest) <= distance(row) && distance(row) > 0)
                return;
            forget(furthest);
        }
        // Takes off the bytes of a thumbnail the row may already hold, which would otherwise be
        // counted twice.
        forget(row);
        item.thumbnail = std::move(pixmap);
        item.decode = Item::Decode::Done;
        m_cached.insert(row);
        m_cacheBytes += bytes;
    } else {
        item.decode =
            result.outcome == ImageDecoder::Result::Missing ? Item::Decode::Missing : Item::Decode::Broken;
        item.problem = result.problem;
    }
    changed(row);
}

// The running timer is not restarted: thumbnails arriving faster than its interval would otherwise
// keep putting off the repaint.
void ThumbnailModel::changed(int row) {
    m_changed.push_back(row);
    if (!m_publish.isActive())
        m_publish.start();
}

void ThumbnailModel::publish() {
    // The list is emptied before any signal goes out, so rows added by a receiver wait for the
    // next round.
    const std::vector<int> rows = std::exchange(m_changed, {});
    for (int row : rows)
        emit dataChanged(index(row), index(row));
    for (int row : rows)
        emit settled(row);
}

// The picture's own state comes first; the decode result matters only for a saved picture without
// a thumbnail.
ThumbnailModel::Shown ThumbnailModel::shown(int row) const {
    const Item &item = m_items[size_t(row)];
    switch (item.picture.state) {
    case RunRecord::PictureState::Failed:
        return Shown::Failed;
    case RunRecord::PictureState::Pending:
        return Shown::Pending;
    case RunRecord::PictureState::Saved:
        break;
    }
    if (!item.thumbnail.isNull())
        return Shown::Thumbnail;
    switch (item.decode) {
    case Item::Decode::Missing:
        return Shown::Missing;
    case Item::Decode::Broken:
        return Shown::Undecodable;
    default:
        return Shown::Decoding;
    }
}

// Unlike onDecoded, this may also take thumbnails from rows on screen; the scheduling afterwards
// queues them again.
void ThumbnailModel::setCacheLimit(qint64 bytes) {
    m_cacheLimit = bytes;
    while (m_cacheBytes > m_cacheLimit && !m_cached.empty()) {
        const int low = *m_cached.begin(), high = *m_cached.rbegin();
        forget(distance(low) > distance(high) ? low : high);
    }
    scheduleDecoding();
}

bool ThumbnailModel::decodingIdle() const {
    return !m_schedule.isActive() && m_decoder.idle();
}

// Only Decoding counts as unsettled; a pending, failed or missing picture already shows its final
// placeholder for now.
bool ThumbnailModel::visibleSettled() const {
    // Until the view has said what is on screen, nothing is known to be settled.
    if (m_last < m_first)
        return m_items.empty();
    const int last = std::min(m_last, int(m_items.size()) - 1);
    for (int row = std::max(0, m_first); row <= last; ++row)
        if (shown(row) == Shown::Decoding)
            return false;
    return true;
}

int ThumbnailModel::count(RunRecord::PictureState::State state) const {
    return int(std::count_if(m_items.begin(), m_items.end(),
                             [state](const Item &item) { return item.picture.state == state; }));
}

int ThumbnailModel::suspectCount() const {
    return int(
        std::count_if(m_items.begin(), m_items.end(), [](const Item &item) { return item.picture.suspect; }));
}

int ThumbnailModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant ThumbnailModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(m_items.size()))
        return {};
    const int row = index.row();
    const Item &item = m_items[size_t(row)];
    switch (role) {
    case Qt::DisplayRole:
        // Positions start at 0 and the numbers shown at 1.
        return QString::number(item.picture.position + 1);
    case Qt::DecorationRole:
        return item.thumbnail.isNull() ? QVariant() : QVariant(item.thumbnail);
    case ShownRole:
        return int(shown(row));
    case FileRole:
        return item.picture.file;
    case SuspectRole:
        return item.picture.suspect;
    case ProblemRole:
        switch (shown(row)) {
        case Shown::Failed:
            return item.picture.failure.code == FailureCode::None ? QStringLiteral("下载失败")
                                                                  : failureText(item.picture.failure);
        case Shown::Pending:
            return QStringLiteral("尚未下载");
        case Shown::Missing:
            return QStringLiteral("文件不存在");
        case Shown::Undecodable:
            return QStringLiteral("无法显示");
        default:
            return QString();
        }
    case Qt::ToolTipRole: {
        QString tip = QStringLiteral("第 %1 张").arg(item.picture.position + 1);
        if (!item.picture.file.isEmpty())
            tip += QLatin1Char('\n') + item.picture.file;
        // At most one reason is added: failure, then suspicion, then the decoding problem. That
        // last text is not cleared when a picture is saved again, so it is shown only after a
        // finished decode that left no thumbnail.
        if (item.picture.state == RunRecord::PictureState::Failed)
            tip += QStringLiteral("\n失败：%1\n%2").arg(failureText(item.picture.failure), item.picture.url);
        else if (item.picture.suspect)
            tip +=
                QStringLiteral(
                    "\n疑似占位图：这个服务器对不同的地址给出了同样的图片，“重试失败的图片”会重新下载它\n%1")
                    .arg(item.picture.url);
        else if (!item.problem.isEmpty() && item.thumbnail.isNull() && item.decode != Item::Decode::NotYet)
            tip += QStringLiteral("\n无法显示：%1").arg(item.problem);
        return tip;
    }
    default:
        return {};
    }
}
