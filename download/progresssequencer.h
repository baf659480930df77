#pragma once

#include <deque>
#include <vector>

#include <QString>

#include "download/downloadrules.h"

// One step of the story a download tells the gallery list.
struct DownloadEvent {
    enum class Kind { ResetProgress, StepProgress, SetRowStatus, GalleryFinished };
    Kind kind = Kind::StepProgress;
    int row = -1;
    int maximum = 0;           // resetProgress
    QString status;            // setStatus
    int saved = 0, failed = 0; // GalleryFinished

    friend bool operator==(const DownloadEvent &, const DownloadEvent &) = default;
};

// Pictures finish in whatever order the network allows; the list must still hear about them
// gallery by gallery in list order and picture by picture within a gallery, as if they had
// been fetched one after another. This holds the results that arrive early until their turn.
//
// The story of a gallery: its status back to " - " and the bar reset to its picture count; then
// per picture, a saved one sets "√ p" unless the gallery already failed, any failure sets
// "失败" once, and every picture steps the bar except one whose server was unreachable; then
// GalleryFinished.
class ProgressSequencer {
public:
    // Galleries are added in list order; answers the gallery's number for pictureDone().
    int addGallery(int row, int pictures);
    void pictureDone(int gallery, int picture, PictureResult result);
    // The events that have become due, in order.
    std::vector<DownloadEvent> takeEvents();

    int galleriesFinished() const { return m_firstGallery; }

private:
    struct Gallery {
        int row = 0;
        std::vector<quint8> results; // 0 while pending, else 1 + PictureResult
        size_t next = 0;
        int saved = 0, failed = 0;
        bool started = false;
    };
    void advance();
    void tell(const Gallery &gallery, PictureResult result, int picture);

    std::deque<Gallery> m_galleries; // from m_firstGallery on
    int m_firstGallery = 0;
    std::vector<DownloadEvent> m_events;
};
