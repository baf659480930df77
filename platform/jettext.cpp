#include "platform/jettext.h"

// Decoding here rather than through libmdb's iconv keeps characters outside the Basic
// Multilingual Plane (libmdb turns them into '?') and is several times faster.
void decodeJet4Text(std::span<const unsigned char> bytes, QString &out) {
    const unsigned char *data = bytes.data();
    const size_t size = bytes.size();
    if (size >= 2 && data[0] == 0xff && data[1] == 0xfe) {
        // Never more characters than bytes: written in place, then cut to what was found.
        out.resize(qsizetype(size - 1));
        auto *dst = reinterpret_cast<char16_t *>(out.data());
        size_t n = 0;
        bool compressed = true;
        for (size_t i = 2; i < size;) {
            if (data[i] == 0) {
                compressed = !compressed;
                ++i;
            } else if (compressed) {
                dst[n++] = char16_t(data[i++]);
            } else {
                if (i + 1 == size) {
                    dst[n++] = char16_t(QChar::ReplacementCharacter);
                    break;
                }
                dst[n++] = char16_t(data[i] | (data[i + 1] << 8));
                i += 2;
            }
        }
        out.resize(qsizetype(n));
        return;
    }
    out.resize(qsizetype((size + 1) / 2));
    auto *dst = reinterpret_cast<char16_t *>(out.data());
    for (size_t i = 0; i + 1 < size; i += 2)
        dst[i / 2] = char16_t(data[i] | (data[i + 1] << 8));
    if (size % 2 != 0)
        dst[size / 2] = char16_t(QChar::ReplacementCharacter);
}
