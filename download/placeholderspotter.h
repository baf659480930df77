#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QByteArray>

// Hosts that refuse hot-linking often answer 200 with one small "not allowed" picture, whatever
// was asked. Within a run, byte-identical pictures (the same digest) from three or more different
// addresses of one host are taken for such a stand-in; a gallery that really repeats a picture
// repeats it at one or two addresses. Told every saved picture of a run as it ends.
//
// A run of a million pictures tells it a million digests, nearly all different: each is kept as a
// fixed-size entry (a 64-bit key of host and digest, a hash of the address and the picture's
// place), sorted, not as strings. Only digests seen more than once get a group of their own.
class PlaceholderSpotter {
public:
    static constexpr int kAddresses = 3;

    PlaceholderSpotter();
    ~PlaceholderSpotter();
    PlaceholderSpotter(const PlaceholderSpotter &) = delete;
    PlaceholderSpotter &operator=(const PlaceholderSpotter &) = delete;

    // A saved picture, by its place in the run.
    struct Sighting {
        int gallery = 0;
        int position = 0;
        friend bool operator==(const Sighting &, const Sighting &) = default;
    };
    // The pictures suspect from now on: when this one makes a third address, the two seen before
    // it and itself; after that, each further picture with those bytes from that host. Pictures
    // without a digest are passed over.
    std::vector<Sighting> saved(const QByteArray &url, const QByteArray &sha256, Sighting sighting);
    // Bytes the run already took for the stand-in of the host of `url` (a retry goes on from what
    // the run flagged): a picture that comes with them is suspect at once.
    void knownStandIn(const QByteArray &url, const QByteArray &sha256);

    // Bytes held for the digests seen once.
    size_t bytesHeld() const;

private:
    struct Entry;
    struct Group {
        std::vector<std::uint32_t> addresses; // hashes of the different ones, until there are enough
        std::vector<Sighting> waiting;        // told before the group became suspect
        bool suspect = false;
    };
    const Entry *findSeenOnce(std::uint64_t key);
    void addSeenOnce(const Entry &entry);
    void mergeRecent();

    // Digests seen once: a sorted array and a short unsorted tail merged into it now and then.
    // The tail is searched only when its filter (a bit for each key it may hold) says the key
    // may be there: nearly every digest is new, and would otherwise be compared with all of it.
    struct Free {
        void operator()(Entry *entries) const;
    };
    std::unique_ptr<Entry, Free> m_sorted;
    size_t m_sortedCount = 0;
    std::vector<Entry> m_recent;
    std::bitset<65536> m_recentKeys;
    std::unordered_map<std::uint64_t, Group> m_groups; // digests seen more than once
};
