#pragma once

#include <memory>
#include <vector>

#include "catalogue/catalogueindex.h"
#include "catalogue/galleryentry.h"
#include "catalogue/galleryrules.h"
#include "platform/jettable.h"

// A gallery is its (title, count) pair exactly as stored: the entries a search's rows reduce to.
inline std::vector<GalleryEntry> dedupeEntries(const std::vector<GalleryEntry> &entries) {
    return keepFirstOccurrences(entries, [](const GalleryEntry &entry) { return entry; });
}

// The index of a catalogue read in this very process, without the reader process in between.
inline std::shared_ptr<const CatalogueIndex> indexReadHere(JetTableReader &reader) {
    return CatalogueIndex::build([&reader](const QString &table, const QStringList &columns,
                                           const JetTableReader::RowSink &sink,
                                           const std::function<void(size_t)> &onStart) {
        reader.readRows(table, columns, sink, onStart);
    });
}
