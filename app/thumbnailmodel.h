#pragma once

#include <set>
#include <vector>

#include <QAbstractListModel>
#include <QPixmap>
#include <QTimer>

#include "app/imagedecoder.h"
#include "record/runrecord.h"

class Thumbnailer;
class WorkerPool;

// The pictures of one gallery as a grid shows them: each with its number and a thumbnail, or a
// placeholder that says why there is none. Thumbnails are decoded off the window's thread, the
// rows on screen first and then outwards from them, into a cache of bounded size: rows far from
// the screen give up their thumbnails when it is full, and get them back when scrolled to.
class ThumbnailModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { ShownRole = Qt::UserRole + 1, ProblemRole, FileRole, SuspectRole };
    // What a cell shows.
    enum class Shown { Thumbnail, Decoding, Pending, Failed, Missing, Undecodable };
    static constexpr qint64 kDefaultCacheBytes = 64ll * 1024 * 1024;

    // `box`: a thumbnail's largest size in device pixels, for a screen of `devicePixelRatio`. A
    // picture's valid thumbnail in the desktop's cache is taken instead of decoding it; what had to
    // be decoded is handed to `thumbnailer`, when there is one, to be made for the cache.
    ThumbnailModel(WorkerPool &pool, QSize box, qreal devicePixelRatio = 1.0, QObject *parent = nullptr,
                   Thumbnailer *thumbnailer = nullptr);

    // A gallery's pictures in file order, as the record has them. Thumbnails of files that are
    // still the same are kept.
    void setPictures(std::vector<RunRecord::PictureState> pictures);
    const RunRecord::PictureState &picture(int row) const { return m_items[size_t(row)].picture; }
    // A download saved a picture, or gave up on it; taken only for a picture of the same file or
    // address as the row at that position.
    void pictureSaved(int position, const QString &file);
    void pictureFailed(int position, const QString &url, const QString &reason);
    // A saved picture is suspected to be the host's stand-in; heard only for the row of that address.
    void pictureSuspected(int position, const QString &url);

    // The rows on screen, which are decoded before any other; a range ending before it starts
    // means none yet.
    void setVisibleRows(int first, int last);
    qint64 cacheLimit() const { return m_cacheLimit; }
    // The bytes of thumbnails held at most; those furthest from the screen make room.
    void setCacheLimit(qint64 bytes);
    qint64 cacheBytes() const { return m_cacheBytes; }
    int cachedCount() const { return int(m_cached.size()); }
    QSize thumbnailBox() const { return m_box; }
    Shown shown(int row) const;
    QPixmap thumbnail(int row) const { return m_items[size_t(row)].thumbnail; }
    // The rows on screen are known, and none is waiting to be decoded.
    bool visibleSettled() const;
    // No decoding waits, runs or is about to be scheduled.
    bool decodingIdle() const;
    int count(RunRecord::PictureState::State state) const;
    int suspectCount() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

signals:
    // A row's thumbnail, or the reason it has none, is known.
    void settled(int row);

private:
    struct Item {
        RunRecord::PictureState picture;
        QPixmap thumbnail;
        enum class Decode { NotYet, Done, Missing, Broken } decode = Decode::NotYet;
        QString problem;
    };
    void scheduleDecoding();
    void decodeNow();
    // A thumbnail arrived, or the reason there is none: the view receives it with the others of the
    // same frame, in one repaint rather than one each.
    void changed(int row);
    void publish();
    void onDecoded(int row, const QString &file, const ImageDecoder::Result &result);
    int rowOfPosition(int position) const;
    int distance(int row) const;
    void forget(int row);
    bool needsDecoding(int row) const;

    QSize m_box;
    qreal m_devicePixelRatio;
    Thumbnailer *m_thumbnailer;
    ImageDecoder m_decoder;
    std::vector<Item> m_items;
    std::set<int> m_cached; // rows holding a thumbnail
    qint64 m_cacheBytes = 0;
    qint64 m_cacheLimit = kDefaultCacheBytes;
    int m_first = 0;
    int m_last = -1;
    QTimer m_schedule;
    std::vector<int> m_changed; // rows decoded since the view was last told
    QTimer m_publish;
};
