#include "download/placeholderspotter.h"

#include <algorithm>
#include <utility>

#include <QUrl>

namespace {

QByteArray groupOf(const QByteArray &url, const QByteArray &sha256) {
    return QUrl::fromEncoded(url).host().toUtf8() + '\n' + sha256;
}

} // namespace

void PlaceholderSpotter::knownStandIn(const QByteArray &url, const QByteArray &sha256) {
    if (!sha256.isEmpty())
        m_groups[groupOf(url, sha256)].suspect = true;
}

std::vector<PlaceholderSpotter::Sighting>
PlaceholderSpotter::saved(const QByteArray &url, const QByteArray &sha256, Sighting sighting) {
    if (sha256.isEmpty())
        return {};
    Group &group = m_groups[groupOf(url, sha256)];
    if (group.suspect)
        return {std::move(sighting)};
    if (std::find(group.addresses.begin(), group.addresses.end(), url) == group.addresses.end())
        group.addresses.push_back(url);
    group.waiting.push_back(std::move(sighting));
    if (int(group.addresses.size()) < kAddresses)
        return {};
    group.suspect = true;
    group.addresses = {};
    return std::exchange(group.waiting, {});
}
