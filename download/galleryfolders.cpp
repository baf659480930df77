/*
 * Hands out open gallery folders by gallery number, trying the cheapest source first: the recently
 * used list, then a folder some transfer still holds, then a fresh opening through its run folder.
 * Both lists keep the latest use in front and drop from the back. Shared ownership decides when a
 * descriptor closes: dropping a list entry closes nothing that a transfer still holds.
 */
#include "download/galleryfolders.h"

#include <algorithm>

#include <QFileInfo>

#include "platform/descriptorlimit.h"

namespace {
constexpr size_t kRunFoldersOpen = 4;
}

// At least one folder is kept, even when 0 is asked for.
GalleryFolders::GalleryFolders(size_t keepOpen) : m_keepOpen(std::max<size_t>(keepOpen, 1)) {}

FolderTree::Opened GalleryFolders::runFolder(const QString &path) {
    const auto found = std::find_if(m_runFolders.begin(), m_runFolders.end(),
                                    [&](const auto &entry) { return entry.first == path; });
    if (found != m_runFolders.end()) {
        // splice() moves the node without invalidating `found`, so it can still be read below.
        m_runFolders.splice(m_runFolders.begin(), m_runFolders, found);
        return found->second;
    }
    // A run folder deleted since a recorded run is made again, as the record has it.
    if (Expected<void> made = FolderTree::ensure(path); !made)
        return Error{made.error().message}; // not for want of descriptors
    FolderTree::Opened folder = FolderTree::open(path);
    if (!folder)
        return folder;
    m_runFolders.emplace_front(path, *folder);
    if (m_runFolders.size() > kRunFoldersOpen)
        m_runFolders.pop_back();
    return folder;
}

void GalleryFolders::keep(int gallery, std::shared_ptr<OpenFolder> folder) {
    m_recent.emplace_front(gallery, std::move(folder));
    if (m_recent.size() > m_keepOpen)
        m_recent.pop_back();
}

GalleryFolders::Opened GalleryFolders::open(int gallery, const QString &path) {
    Opened opened;
    const auto recent = std::find_if(m_recent.begin(), m_recent.end(),
                                     [&](const auto &entry) { return entry.first == gallery; });
    if (recent != m_recent.end()) {
        m_recent.splice(m_recent.begin(), m_recent, recent);
        opened.folder = recent->second;
        return opened;
    }
    if (const auto inUse = m_inUse.find(gallery); inUse != m_inUse.end()) {
        // Pushed off the recent list but still held by a transfer: taking it back avoids a second
        // descriptor for the same folder.
        if ((opened.folder = inUse->second.lock())) {
            keep(gallery, opened.folder);
            return opened;
        }
    }
    const QFileInfo info(path);
    FolderTree::Opened folder = runFolder(info.path());
    if (folder)
        folder = FolderTree::openInside(**folder, info.path(), info.fileName());
    if (!folder) {
        opened.error = folder.error().message;
        // Tells the caller whether waiting for descriptors to close can help or the error stands.
        opened.ranOutOfDescriptors = DescriptorLimit::ranOut(folder.error().systemError);
        return opened;
    }
    opened.folder = *folder;
    // A weak reference, so this map alone never keeps a folder open.
    m_inUse[gallery] = opened.folder;
    keep(gallery, opened.folder);
    return opened;
}

void GalleryFolders::done(int gallery) {
    m_inUse.erase(gallery);
    m_recent.remove_if([&](const auto &entry) { return entry.first == gallery; });
}
