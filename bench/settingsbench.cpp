// How long reading pelix.conf takes with many [host:] groups: files of 10,000 and 86,034 groups
// (the largest, 1 MB, is the most the reader takes), each read five times; the median of each,
// side by side, and the time per group, which stays the same when reading is linear.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QElapsedTimer>

#include "settings/downloadsettingsstore.h"
#include "settings/inidocument.h"

namespace {

QByteArray fileOf(int groups) {
    QByteArray file = "[download]\nmaxPerHost=4\n";
    for (int i = 0; i < groups; ++i)
        file += "[host:" + QByteArray::number(i, 36) + "]\n";
    return file;
}

// Milliseconds: the median of five readings, of the document alone and of the settings from it.
std::pair<double, double> medians(const QByteArray &file) {
    std::vector<double> parse, settings;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer clock;
        clock.start();
        const IniDocument document(file);
        parse.push_back(double(clock.nsecsElapsed()) / 1e6);
        const LoadedDownloadSettings loaded = downloadSettingsFrom(document, QStringLiteral("/home/bench"));
        settings.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (loaded.settings.hostRules.empty())
            std::fprintf(stderr, "no rules read\n");
    }
    std::sort(parse.begin(), parse.end());
    std::sort(settings.begin(), settings.end());
    return {parse[2], settings[2]};
}

} // namespace

int main() {
    double perGroup[2] = {};
    int k = 0;
    for (int groups : {10000, 86034}) {
        const QByteArray file = fileOf(groups);
        const auto [parse, all] = medians(file);
        perGroup[k++] = all * 1000 / groups;
        std::printf(
            "%6d groups (%4.2f MB): lines read %7.1f ms, settings read %7.1f ms, %5.2f us per group\n",
            groups, double(file.size()) / (1 << 20), parse, all, all * 1000 / groups);
    }
    std::printf("per group, 86034 over 10000: %.2f (1 when reading is linear)\n", perGroup[1] / perGroup[0]);
    return 0;
}
