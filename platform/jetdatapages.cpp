#include "platform/jetdatapages.h"

namespace {

using Jet::int32At;
using Jet::kRowOffsetMask;

constexpr unsigned kDataPage = 0x01;
constexpr size_t kMemoField = 12;
constexpr quint16 kRowDeleted = 0x4000;
constexpr quint32 kMemoInline = 0x80000000;
constexpr quint32 kMemoOneRow = 0x40000000;
constexpr quint32 kMemoLengthMask = 0x3fffffff;
// The longest memo put together from a chain. A field may declare up to 1 GiB, and a chain that
// loops grows to what it declares before it is caught, which would let a damaged file make the
// reader take that much memory. libcurl takes no address longer than 8,000,000 bytes
// (CURL_MAX_INPUT_LENGTH), so nothing longer is worth reading as a picture's address.
constexpr size_t kMaxChainedMemo = 8000000;

} // namespace

JetDataPages::JetDataPages(Bytes file, size_t pageSize, size_t rowCountOffset)
    : m_file(file.data()), m_fileSize(file.size()), m_pageSize(pageSize), m_rowCountOffset(rowCountOffset) {}

JetDataPages::Bytes JetDataPages::row(quint32 pageRow) const {
    const size_t page = pageRow >> 8;
    const size_t row = pageRow & 0xff;
    if (m_pageSize == 0 || page == 0 || page >= m_fileSize / m_pageSize)
        return {};
    const unsigned char *pg = m_file + page * m_pageSize;
    const size_t table = m_rowCountOffset + 2;
    if (pg[0] != kDataPage || table + 2 * (row + 1) > m_pageSize)
        return {};
    const size_t rows = size_t(pg[m_rowCountOffset] | (pg[m_rowCountOffset + 1] << 8));
    if (row >= rows)
        return {};
    auto entry = [&](size_t r) { return quint16(pg[table + 2 * r] | (pg[table + 2 * r + 1] << 8)); };
    if (entry(row) & kRowDeleted)
        return {};
    // Rows are stored from the end of the page backwards: each ends where the one before begins.
    const size_t start = entry(row) & kRowOffsetMask;
    const size_t end = row == 0 ? m_pageSize : (entry(row - 1) & kRowOffsetMask);
    if (start < table + 2 * rows || start >= end || end > m_pageSize)
        return {};
    return {pg + start, end - start};
}

std::optional<JetDataPages::Bytes> JetDataPages::memo(Bytes field) {
    if (field.size() < kMemoField)
        return std::nullopt;
    const quint32 header = int32At(field.data());
    const size_t length = header & kMemoLengthMask;
    const quint32 pointer = int32At(field.data() + 4);
    if (header & kMemoInline) {
        if (field.size() - kMemoField != length)
            return std::nullopt;
        return field.subspan(kMemoField);
    }
    if (header & kMemoOneRow) {
        const Bytes one = row(pointer);
        if (one.empty() || one.size() != length)
            return std::nullopt;
        return one;
    }
    // No other kind of memo is known; the rest of the top byte belongs to the flags.
    if ((header >> 24) != 0 || length > m_fileSize || length > kMaxChainedMemo)
        return std::nullopt;
    m_chain.clear();
    m_chain.reserve(length);
    // Every piece adds at least one byte and none may go past the declared length, so a chain
    // that loops back on itself ends here too, as soon as it has gone round once too often.
    for (quint32 next = pointer; next != 0;) {
        const Bytes piece = row(next);
        if (piece.size() <= 4 || piece.size() - 4 > length - m_chain.size())
            return std::nullopt;
        m_chain.insert(m_chain.end(), piece.begin() + 4, piece.end());
        next = int32At(piece.data());
    }
    if (m_chain.size() != length)
        return std::nullopt;
    return Bytes(m_chain);
}
