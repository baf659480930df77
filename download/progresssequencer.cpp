#include "download/progresssequencer.h"

#include <stdexcept>
#include <utility>

#include "catalogue/listedgallery.h"

int ProgressSequencer::addGallery(int row, int pictures) {
    Gallery g;
    g.row = row;
    g.results.assign(size_t(pictures), 0);
    m_galleries.push_back(std::move(g));
    const int number = m_firstGallery + int(m_galleries.size()) - 1;
    advance();
    return number;
}

void ProgressSequencer::pictureDone(int gallery, int picture, PictureResult result) {
    const int offset = gallery - m_firstGallery;
    if (offset < 0 || offset >= int(m_galleries.size()))
        throw std::out_of_range("picture of a gallery already told");
    std::vector<quint8> &results = m_galleries[size_t(offset)].results;
    if (picture < 0 || size_t(picture) >= results.size() || results[size_t(picture)] != 0)
        throw std::out_of_range("picture told twice or out of range");
    results[size_t(picture)] = quint8(1 + int(result));
    if (offset == 0)
        advance();
}

std::vector<DownloadEvent> ProgressSequencer::takeEvents() {
    return std::exchange(m_events, {});
}

void ProgressSequencer::tell(const Gallery &g, PictureResult result, int picture) {
    using Kind = DownloadEvent::Kind;
    if (result == PictureResult::Saved) {
        if (g.failed == 0)
            m_events.push_back({Kind::SetRowStatus, g.row, 0, GalleryStatus::saved(picture)});
    } else if (g.failed == 1) {
        m_events.push_back({Kind::SetRowStatus, g.row, 0, GalleryStatus::failed});
    }
    if (result != PictureResult::Unreachable)
        m_events.push_back({Kind::StepProgress, g.row, 0, QString()});
}

void ProgressSequencer::advance() {
    using Kind = DownloadEvent::Kind;
    while (!m_galleries.empty()) {
        Gallery &g = m_galleries.front();
        if (!g.started) {
            g.started = true;
            m_events.push_back({Kind::SetRowStatus, g.row, 0, GalleryStatus::listed});
            m_events.push_back({Kind::ResetProgress, g.row, int(g.results.size()), QString()});
        }
        for (; g.next < g.results.size() && g.results[g.next] != 0; ++g.next) {
            const auto result = PictureResult(g.results[g.next] - 1);
            (result == PictureResult::Saved ? g.saved : g.failed) += 1;
            tell(g, result, int(g.next));
        }
        if (g.next < g.results.size())
            return;
        m_events.push_back({Kind::GalleryFinished, g.row, 0, QString(), g.saved, g.failed});
        m_galleries.pop_front();
        ++m_firstGallery;
    }
}
