#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <QtGlobal>

namespace Jet {
// Numbers in a Jet file are little-endian.
inline quint32 int32At(const unsigned char *p) {
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
// The low bits of an entry in a page's row table: where the row starts in the page.
constexpr quint16 kRowOffsetMask = 0x1fff;
} // namespace Jet

// A Jet file's data pages, read straight from its bytes in memory (the file mapped, or a copy): the
// rows that page-and-row pointers name (usage maps, long values), and memo values wherever they are
// stored. libmdb follows such pointers without checking them; here every pointer and length is
// checked against the file, and anything that does not hold up gives nothing rather than a read
// past the end.
class JetDataPages {
public:
    using Bytes = std::span<const unsigned char>;

    // `file` must outlive this object.
    JetDataPages(Bytes file, size_t pageSize, size_t rowCountOffset);

    // The row named by `pageRow` (page number << 8 | row number); empty when the page is no data
    // page, lies outside the file, or its row table has no such live row.
    Bytes row(quint32 pageRow) const;

    // The stored bytes of a memo value, from its 12-byte field in a row: inline after the field,
    // alone in a row of another page, or spread over a chain of rows each starting with the
    // pointer to the next. Empty optional when the field, a pointer or a length does not hold up,
    // the bytes found are not exactly the length the field declares, or a chain declares more
    // than 8,000,000 bytes. The bytes stay valid until the next call.
    std::optional<Bytes> memo(Bytes field);

private:
    const unsigned char *m_file;
    size_t m_fileSize;
    size_t m_pageSize;
    size_t m_rowCountOffset;
    std::vector<unsigned char> m_chain; // a chain's pieces put together
};
