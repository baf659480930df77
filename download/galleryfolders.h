#pragma once

#include <list>
#include <memory>
#include <unordered_map>

#include <QString>

#include "platform/foldertree.h"

// The folders a run writes its galleries into, held open only while they are used, so a run of
// any number of galleries holds a bounded number of descriptors: a gallery's folder is open while
// its pictures are in flight (their transfers keep it open), and the last few used stay open for
// the pictures that follow. A folder let go is opened again from its run folder's descriptor with
// the same checks: never through a link, so the pictures still go into the folder that was made.
// The run folders (one for a new run, those of the recorded runs for a retry) stay open likewise,
// a few at a time.
class GalleryFolders {
public:
    explicit GalleryFolders(size_t keepOpen = 16);

    struct Opened {
        std::shared_ptr<OpenFolder> folder; // null when it could not be had
        QString error;                      // why not
        bool ranOutOfDescriptors = false;   // then: try again once some are closed
    };
    // The folder at `path` (made when missing, and the folders above it), for gallery number
    // `gallery`.
    Opened open(int gallery, const QString &path);
    // The gallery has no more pictures to write: its folder is closed once nothing uses it.
    void done(int gallery);
    // Folders open now, as this object holds them (transfers may hold a few more).
    size_t held() const { return m_recent.size() + m_runFolders.size(); }

private:
    FolderTree::Opened runFolder(const QString &path);
    void keep(int gallery, std::shared_ptr<OpenFolder> folder);

    size_t m_keepOpen;
    // Most recently used first.
    std::list<std::pair<int, std::shared_ptr<OpenFolder>>> m_recent;
    std::unordered_map<int, std::weak_ptr<OpenFolder>> m_inUse; // open for pictures in flight
    std::list<std::pair<QString, std::shared_ptr<OpenFolder>>> m_runFolders;
};
