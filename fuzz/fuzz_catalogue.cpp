// A catalogue from arbitrary bytes: opening it, building the index and asking it both
// questions may fail only with JetError. Seeds: the fixture catalogues.
#include <cstdint>

#include "catalogue/catalogueindex.h"
#include "platform/jettable.h"
#include "tests/support/galleryreference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        auto reader =
            JetTableReader::openBuffer(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
        const auto index = indexReadHere(*reader);
        const auto galleries = index->searchGalleries(QString());
        index->searchGalleries(QStringLiteral("a"));
        if (!galleries.empty())
            index->picturesOfGallery(galleries.back().title);
    } catch (const JetError &) {
    }
    return 0;
}
