#pragma once

#include <vector>

#include <QByteArray>
#include <QHash>
#include <QString>

// Hosts that refuse hot-linking often answer 200 with one small "not allowed" picture, whatever
// was asked. Within a run, byte-identical pictures (the same digest) from three or more different
// addresses of one host are taken for such a stand-in; a gallery that really repeats a picture
// repeats it at one or two addresses. Told every saved picture of a run as it ends.
class PlaceholderSpotter {
public:
    static constexpr int kAddresses = 3;

    // A saved picture as the caller knows it.
    struct Sighting {
        int gallery = 0;
        int position = 0;
        QString address; // as the catalogue has it
    };
    // The pictures suspect from now on: when this one makes a third address, the two seen before
    // it and itself; after that, each further picture with those bytes from that host. Pictures
    // without a digest are passed over.
    std::vector<Sighting> saved(const QByteArray &url, const QByteArray &sha256, Sighting sighting);
    // Bytes the run already took for the stand-in of the host of `url` (a retry goes on from what
    // the run flagged): a picture that comes with them is suspect at once.
    void knownStandIn(const QByteArray &url, const QByteArray &sha256);

private:
    struct Group {
        std::vector<QByteArray> addresses; // different ones, until there are enough
        std::vector<Sighting> waiting;     // told before the group became suspect
        bool suspect = false;
    };
    QHash<QByteArray, Group> m_groups; // by host and digest
};
