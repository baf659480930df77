#include "download/placeholderspotter.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include <QHash>

// One digest seen once. Trivially copyable, so the sorted array grows by realloc, which moves
// large blocks by remapping pages rather than copying them.
struct PlaceholderSpotter::Entry {
    std::uint64_t key;
    std::uint32_t address;
    std::int32_t gallery;
    std::int32_t position;
};

namespace {
constexpr size_t kRecent = 4096;
constexpr size_t kSeed = 0x9e3779b97f4a7c15ull;

// The host of an encoded address, as a hash: the name after "//" and any user, before the port
// or path, in lower case (a host on other ports is the same host). Told for every saved picture,
// so without parsing the whole address.
size_t hostHash(const QByteArray &url) {
    const qsizetype slashes = url.indexOf("//");
    const qsizetype begin = slashes < 0 ? 0 : slashes + 2;
    qsizetype end = begin;
    while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#')
        ++end;
    QByteArrayView authority = QByteArrayView(url).sliced(begin, end - begin);
    if (const qsizetype at = authority.lastIndexOf('@'); at >= 0)
        authority = authority.sliced(at + 1);
    if (const qsizetype colon = authority.lastIndexOf(':'); colon >= 0 && !authority.endsWith(']'))
        authority = authority.first(colon);
    // Lower case without a copy on the heap: host names are short.
    char lower[256];
    if (authority.size() > qsizetype(sizeof lower))
        return qHash(authority.toByteArray().toLower(), kSeed + 1);
    for (qsizetype i = 0; i < authority.size(); ++i) {
        const char c = authority[i];
        lower[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return qHash(QByteArrayView(lower, authority.size()), kSeed + 1);
}

} // namespace

void PlaceholderSpotter::Free::operator()(Entry *entries) const {
    std::free(entries);
}

PlaceholderSpotter::PlaceholderSpotter() {
    m_recent.reserve(kRecent);
}

PlaceholderSpotter::~PlaceholderSpotter() = default;

size_t PlaceholderSpotter::bytesHeld() const {
    return (m_sortedCount + m_recent.capacity()) * sizeof(Entry) + sizeof m_recentKeys;
}

const PlaceholderSpotter::Entry *PlaceholderSpotter::findSeenOnce(std::uint64_t key) {
    const Entry *begin = m_sorted.get(), *end = begin + m_sortedCount;
    const Entry *found =
        std::lower_bound(begin, end, key, [](const Entry &e, std::uint64_t k) { return e.key < k; });
    if (found != end && found->key == key)
        return found;
    if (!m_recentKeys.test(key % m_recentKeys.size()))
        return nullptr;
    for (const Entry &e : m_recent)
        if (e.key == key)
            return &e;
    return nullptr;
}

void PlaceholderSpotter::mergeRecent() {
    auto *grown =
        static_cast<Entry *>(std::realloc(m_sorted.get(), (m_sortedCount + m_recent.size()) * sizeof(Entry)));
    if (!grown)
        throw std::bad_alloc();
    m_sorted.release();
    m_sorted.reset(grown);
    const auto less = [](const Entry &a, const Entry &b) { return a.key < b.key; };
    std::sort(m_recent.begin(), m_recent.end(), less);
    std::copy(m_recent.begin(), m_recent.end(), grown + m_sortedCount);
    std::inplace_merge(grown, grown + m_sortedCount, grown + m_sortedCount + m_recent.size(), less);
    m_sortedCount += m_recent.size();
    m_recent.clear();
    m_recentKeys.reset();
}

void PlaceholderSpotter::addSeenOnce(const Entry &entry) {
    if (m_recent.size() == kRecent)
        mergeRecent();
    m_recentKeys.set(entry.key % m_recentKeys.size());
    m_recent.push_back(entry);
}

namespace {

// Pictures with the same bytes from the same host share a key.
std::uint64_t keyOf(const QByteArray &url, const QByteArray &sha256) {
    return qHash(sha256, kSeed) ^ (hostHash(url) * kSeed);
}

} // namespace

void PlaceholderSpotter::knownStandIn(const QByteArray &url, const QByteArray &sha256) {
    if (!sha256.isEmpty())
        m_groups[keyOf(url, sha256)].suspect = true;
}

std::vector<PlaceholderSpotter::Sighting>
PlaceholderSpotter::saved(const QByteArray &url, const QByteArray &sha256, Sighting sighting) {
    if (sha256.isEmpty())
        return {};
    const std::uint64_t key = keyOf(url, sha256);
    const auto address = std::uint32_t(qHash(url, kSeed + 2));
    auto group = m_groups.find(key);
    if (group == m_groups.end()) {
        const Entry *first = findSeenOnce(key);
        if (!first) {
            addSeenOnce({key, address, sighting.gallery, sighting.position});
            return {};
        }
        // A second picture with these bytes from this host: a group of their own from now on.
        Group g;
        g.addresses.push_back(first->address);
        g.waiting.push_back({first->gallery, first->position});
        group = m_groups.emplace(key, std::move(g)).first;
    }
    Group &g = group->second;
    if (g.suspect)
        return {sighting};
    if (std::find(g.addresses.begin(), g.addresses.end(), address) == g.addresses.end())
        g.addresses.push_back(address);
    g.waiting.push_back(sighting);
    if (int(g.addresses.size()) < kAddresses)
        return {};
    g.suspect = true;
    g.addresses = {};
    return std::exchange(g.waiting, {});
}
