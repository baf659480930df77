#pragma once

#include <deque>
#include <vector>

#include <QString>

#include "catalogue/listedgallery.h"
#include "download/downloadrules.h"

// One step of what a download reports to the gallery list.
struct DownloadEvent {
    enum class Kind { ResetProgress, StepProgress, RowProgress, GalleryFinished };
    Kind kind = Kind::StepProgress;
    int row = -1;
    int maximum = 0;           // ResetProgress
    GalleryProgress progress;  // RowProgress
    int saved = 0, failed = 0; // GalleryFinished

    friend bool operator==(const DownloadEvent &, const DownloadEvent &) = default;
};

// Pictures finish in whatever order the network allows; the list must still receive them
// gallery by gallery in list order and picture by picture within a gallery, as if they had
// been fetched one after another. This holds the results that arrive early until their turn.
//
// The events of a gallery: its progress back to nothing saved and the bar reset to the number
// of its pictures in this run; then per picture, a saved one moves the last saved position on
// unless the gallery already failed, the first failure makes it failed, and every picture steps
// the bar except one whose server was unreachable; then the progress the whole gallery ends
// with (done, or failed) and GalleryFinished. A gallery listed on several rows reports to each
// of them.
class ProgressSequencer {
public:
    // Galleries are added in list order; `positions` are the 0-based places in the gallery of the
    // pictures this run fetches, ascending, out of `pictures` in all. Answers the gallery's number
    // for pictureDone().
    int addGallery(std::vector<int> rows, std::vector<int> positions, int pictures);
    // `picture` indexes the gallery's `positions`.
    void pictureDone(int gallery, int picture, PictureResult result);
    // The events that have become due, in order.
    std::vector<DownloadEvent> takeEvents();

    int galleriesFinished() const { return m_firstGallery; }

private:
    struct Gallery {
        std::vector<int> rows;
        std::vector<int> positions;
        int pictures = 0;
        std::vector<quint8> results; // 0 while pending, else 1 + PictureResult
        size_t next = 0;
        int saved = 0, failed = 0;
        bool started = false;
        GalleryProgress shown; // as reported last
    };
    void advance();
    void show(Gallery &gallery, const GalleryProgress &progress);

    std::deque<Gallery> m_galleries; // from m_firstGallery on
    int m_firstGallery = 0;
    std::vector<DownloadEvent> m_events;
};
