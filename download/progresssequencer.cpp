/*
 * Turns results that arrive in any order into an ordered event list. Each result is stored in its
 * gallery's slot, and only the front gallery of the queue is drained, up to its first pending
 * picture. Finishing it exposes the next, so one result can release several galleries' events.
 * Events pile up until takeEvents() empties the list.
 */
#include "download/progresssequencer.h"

#include <stdexcept>
#include <utility>

#include "catalogue/listedgallery.h"

int ProgressSequencer::addGallery(std::vector<int> rows, std::vector<int> positions, int pictures) {
    Gallery g;
    g.rows = std::move(rows);
    // Sized before the move below, which leaves the parameter's size unspecified.
    g.results.assign(positions.size(), 0);
    g.positions = std::move(positions);
    g.pictures = pictures;
    m_galleries.push_back(std::move(g));
    const int number = m_firstGallery + int(m_galleries.size()) - 1;
    // A gallery with nothing to fetch gets no pictureDone(), so at the front it must finish here.
    advance();
    return number;
}

void ProgressSequencer::pictureDone(int gallery, int picture, PictureResult result) {
    // Numbers outlive the queue's shifts: with two galleries finished, number 3 sits at offset 1.
    const int offset = gallery - m_firstGallery;
    if (offset < 0 || offset >= int(m_galleries.size()))
        throw std::out_of_range("picture of a gallery already reported");
    std::vector<quint8> &results = m_galleries[size_t(offset)].results;
    if (picture < 0 || size_t(picture) >= results.size() || results[size_t(picture)] != 0)
        throw std::out_of_range("picture reported twice or out of range");
    results[size_t(picture)] = quint8(1 + int(result));
    if (offset == 0)
        advance();
}

std::vector<DownloadEvent> ProgressSequencer::takeEvents() {
    return std::exchange(m_events, {});
}

void ProgressSequencer::show(Gallery &g, const GalleryProgress &progress) {
    if (progress == g.shown)
        return;
    g.shown = progress;
    for (int row : g.rows)
        m_events.push_back({DownloadEvent::Kind::RowProgress, row, 0, progress});
}

void ProgressSequencer::advance() {
    using Kind = DownloadEvent::Kind;
    while (!m_galleries.empty()) {
        Gallery &g = m_galleries.front();
        // Pictures this run does not fetch were saved by an earlier one.
        const int savedBefore = g.pictures - int(g.positions.size());
        if (!g.started) {
            g.started = true;
            // Set directly, since show() would drop a progress equal to the default one.
            g.shown = {GalleryProgress::State::InProgress, -1, savedBefore, g.pictures};
            for (int row : g.rows)
                m_events.push_back({Kind::RowProgress, row, 0, g.shown});
            // The bar events go to the first row alone, so rows must not be empty.
            m_events.push_back({Kind::ResetProgress, g.rows.front(), int(g.results.size()), {}});
        }
        for (; g.next < g.results.size() && g.results[g.next] != 0; ++g.next) {
            const auto result = PictureResult(g.results[g.next] - 1);
            (result == PictureResult::Saved ? g.saved : g.failed) += 1;
            // As if the pictures so far were all there is: the last saved one while none failed,
            // failed from the first failure on (what was saved by then stays as it was shown).
            if (g.failed > 0)
                show(g, {GalleryProgress::State::Failed, g.shown.lastSaved, g.shown.saved, g.pictures});
            else
                show(g, {GalleryProgress::State::InProgress, g.positions[g.next], savedBefore + g.saved,
                         g.pictures});
            if (result != PictureResult::Unreachable)
                m_events.push_back({Kind::StepProgress, g.rows.front(), 0, {}});
        }
        // next keeps its place, so a later call resumes at this pending picture.
        if (g.next < g.results.size())
            return;
        show(g, galleryEnd(g.pictures, g.failed, g.shown));
        for (int row : g.rows)
            m_events.push_back({Kind::GalleryFinished, row, 0, {}, g.saved, g.failed});
        m_galleries.pop_front();
        // Moves together with the pop, or gallery numbers would point at the wrong entry.
        ++m_firstGallery;
    }
}
