#include "platform/jettable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <mdbtools.h>

#include "platform/error.h"
#include "platform/jetdatapages.h"
#include "platform/jettext.h"

namespace {

using Jet::int32At;
using Jet::kRowOffsetMask;

// libmdb reads the first page, Jet 4 sized, without checking the file is long enough for it.
constexpr size_t kFirstPage = 4096;

using Bytes = JetDataPages::Bytes;

QString localPath(const QString &path) {
    return QFileInfo(path).absoluteFilePath();
}

// Page 0 of a Jet file starts with 00 01 00 00 and the engine's name: "Standard Jet DB" (Jet 3
// and 4) or "Standard ACE DB" (its successor, which libmdb reads the same way). Anything else is
// refused before libmdb looks further, whatever the file's size.
bool hasJetSignature(Bytes file) {
    static constexpr char jet[] = "\x00\x01\x00\x00Standard Jet DB";
    static constexpr char ace[] = "\x00\x01\x00\x00Standard ACE DB";
    constexpr size_t length = sizeof jet; // with the name's terminating zero, as the file has it
    return file.size() >= length &&
           (std::memcmp(file.data(), jet, length) == 0 || std::memcmp(file.data(), ace, length) == 0);
}

// Whether every page a usage map marks lies within the file. libmdb skips pages past the end
// without a word, so a cut-off file would lose rows silently.
bool mapPagesExist(Bytes file, size_t pageSize, Bytes map) {
    const size_t pages = file.size() / pageSize;
    auto marksMissingPage = [&](const unsigned char *bits, size_t bytes, size_t firstPage) {
        for (size_t i = 0; i < bytes; ++i)
            if (bits[i] && firstPage + i * 8 + 7 >= pages)
                for (size_t b = 0; b < 8; ++b)
                    if ((bits[i] >> b & 1) && firstPage + i * 8 + b >= pages)
                        return true;
        return false;
    };
    if (map.size() >= 5 && map.data()[0] == 0) // a bitmap from a first page on
        return !marksMissingPage(map.data() + 5, map.size() - 5, int32At(map.data() + 1));
    if (map.size() >= 1 && map.data()[0] == 1) { // pages each holding a bitmap of the next stretch
        const size_t perPage = (pageSize - 4) * 8;
        for (size_t k = 0; 1 + 4 * (k + 1) <= map.size(); ++k) {
            const size_t page = int32At(map.data() + 1 + 4 * k);
            if (page == 0)
                continue;
            if (page >= pages)
                return false;
            if (marksMissingPage(file.data() + page * pageSize + 4, pageSize - 4, k * perPage))
                return false;
        }
        return true;
    }
    return false; // libmdb knows no other kind and would find no rows at all
}

// libmdb finds the pages of a table through the usage maps its definition points to, and
// follows those pointers unchecked: a row the page does not have gives it an offset and length
// made of other bytes, which it then walks as a map of pages until it crashes. Checking the
// maps first turns such a file, or one cut short, into an error.
bool tableMapsHoldUp(Bytes file, const MdbFormatConstants *fmt, size_t definitionPage) {
    const size_t pageSize = size_t(fmt->pg_size);
    if (pageSize <= 4 || (definitionPage + 1) * pageSize > file.size())
        return false;
    const unsigned char *pg = file.data() + definitionPage * pageSize;
    const size_t usageAt = fmt->tab_usage_map_offset, freeAt = fmt->tab_free_map_offset;
    if (usageAt + 4 > pageSize || freeAt + 4 > pageSize)
        return false;
    const JetDataPages pages(file, pageSize, fmt->row_count_offset);
    const Bytes usage = pages.row(int32At(pg + usageAt));
    return !usage.empty() && mapPagesExist(file, pageSize, usage) && !pages.row(int32At(pg + freeAt)).empty();
}

struct TableDeleter {
    void operator()(MdbTableDef *table) const { mdb_free_tabledef(table); }
};

} // namespace

JetError::JetError(Kind kind, const QString &message)
    : std::runtime_error(message.toStdString()), m_kind(kind), m_message(message) {}

struct JetTableReader::Handle {
    MdbHandle *mdb = nullptr;
    // The file's bytes, which libmdb pages through: the file mapped (openFile), or a copy of the
    // bytes given (openBuffer).
    Bytes file;
    void *mapping = nullptr;
    QByteArray copy;
    ~Handle() {
        if (mdb)
            mdb_close(mdb);
        if (mapping)
            ::munmap(mapping, file.size());
    }
};

JetTableReader::JetTableReader(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
JetTableReader::~JetTableReader() = default;

static void loadCatalog(MdbHandle *mdb, const QString &what) {
    if (!mdb_read_catalog(mdb, MDB_TABLE))
        throw JetError(JetError::Kind::NotADatabase,
                       QStringLiteral("无法读取数据库目录（文件可能已损坏）：%1").arg(what));
}

static void openBytes(JetTableReader::Handle &handle, const QString &shown);

std::unique_ptr<JetTableReader> JetTableReader::openFile(const QString &path) {
    const QString shown = localPath(path);
    // Without blocking: a FIFO or a device named as the catalogue would hold open() until
    // someone writes to it. Whatever it is, fstat then says.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            throw JetError(JetError::Kind::CannotOpen, QStringLiteral("找不到数据库文件：%1").arg(shown));
        throw JetError(JetError::Kind::CannotOpen,
                       QStringLiteral("无法读取数据库文件：%1（%2）").arg(shown, systemErrorText(error)));
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw JetError(JetError::Kind::CannotOpen,
                       QStringLiteral("无法读取数据库文件：%1（%2）").arg(shown, systemErrorText(errno)));
    if (!S_ISREG(st.st_mode))
        throw JetError(JetError::Kind::CannotOpen, QStringLiteral("数据库路径不是一个文件：%1").arg(shown));
    if (size_t(st.st_size) < kFirstPage)
        throw JetError(JetError::Kind::NotADatabase,
                       QStringLiteral("不是有效的 Access 数据库文件：%1").arg(shown));
    // Mapped, not read: only the pages the table needs are ever read, and the kernel may drop
    // them again, so neither a huge file nor one that is no catalogue costs memory or time.
    // A file cut short while mapped raises SIGBUS where a page past its new end is touched; the
    // reader process turns that into an error (see JetTableProcess::serve).
    auto handle = std::make_unique<Handle>();
    void *mapping = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED)
        throw JetError(JetError::Kind::CannotOpen,
                       QStringLiteral("无法读取数据库文件：%1（%2）").arg(shown, systemErrorText(errno)));
    handle->mapping = mapping;
    handle->file = Bytes(static_cast<const unsigned char *>(mapping), size_t(st.st_size));
    openBytes(*handle, shown);
    return std::unique_ptr<JetTableReader>(new JetTableReader(std::move(handle)));
}

std::unique_ptr<JetTableReader> JetTableReader::openBuffer(const QByteArray &bytes) {
    auto handle = std::make_unique<Handle>();
    handle->copy = bytes;
    handle->copy.detach();
    handle->file =
        Bytes(reinterpret_cast<const unsigned char *>(handle->copy.constData()), size_t(handle->copy.size()));
    openBytes(*handle, QStringLiteral("（内存中的数据库）"));
    return std::unique_ptr<JetTableReader>(new JetTableReader(std::move(handle)));
}

static void openBytes(JetTableReader::Handle &handle, const QString &shown) {
    const Bytes file = handle.file;
    if (file.size() < kFirstPage || !hasJetSignature(file))
        throw JetError(JetError::Kind::NotADatabase,
                       QStringLiteral("不是有效的 Access 数据库文件：%1").arg(shown));
    // libmdb reads its pages from the bytes through a memory stream (fmemopen), one page at a
    // time into its own buffer, and never writes to them.
    handle.mdb = mdb_open_buffer(const_cast<unsigned char *>(file.data()), file.size(), MDB_NOFLAGS);
    if (!handle.mdb)
        throw JetError(JetError::Kind::NotADatabase,
                       QStringLiteral("不是有效的 Access 数据库文件：%1").arg(shown));
    // A Jet file is made of whole pages; anything else was cut short or appended to.
    if (file.size() % size_t(handle.mdb->fmt->pg_size) != 0)
        throw JetError(JetError::Kind::Damaged,
                       QStringLiteral("文件长度 %1 字节不是整页，文件可能被截断").arg(file.size()));
    // The catalogue of objects is itself a table, defined on page 2.
    if (!tableMapsHoldUp(file, handle.mdb->fmt, 2))
        throw JetError(JetError::Kind::NotADatabase,
                       QStringLiteral("无法读取数据库目录（文件可能已损坏）：%1").arg(shown));
    loadCatalog(handle.mdb, shown);
}

QStringList JetTableReader::tableNames() const {
    QStringList names;
    GPtrArray *catalog = m_handle->mdb->catalog;
    for (guint i = 0; catalog && i < catalog->len; ++i) {
        auto *entry = static_cast<MdbCatalogEntry *>(g_ptr_array_index(catalog, i));
        if (entry->object_type == MDB_TABLE && mdb_is_user_table(entry))
            names << QString::fromUtf8(entry->object_name);
    }
    return names;
}

namespace {

MdbCatalogEntry *tableEntry(MdbHandle *mdb, const QString &tableName) {
    GPtrArray *catalog = mdb->catalog;
    for (guint i = 0; catalog && i < catalog->len; ++i) {
        auto *entry = static_cast<MdbCatalogEntry *>(g_ptr_array_index(catalog, i));
        if (entry->object_type == MDB_TABLE &&
            QString::fromUtf8(entry->object_name).compare(tableName, Qt::CaseInsensitive) == 0)
            return entry;
    }
    throw JetError(JetError::Kind::NoSuchTable, QStringLiteral("数据库中没有 %1 表").arg(tableName));
}

// A column asked for: where the cracked row has it, and its Jet type.
struct WantedColumn {
    int field = 0;
    int type = 0;
};

std::vector<WantedColumn> wantedColumns(MdbTableDef &table, const QString &tableName,
                                        const QStringList &columns) {
    const unsigned numCols = table.num_cols;
    if (numCols == 0 || numCols > MDB_MAX_COLS)
        throw JetError(JetError::Kind::Damaged, QStringLiteral("%1 表的结构已损坏").arg(tableName));
    std::vector<WantedColumn> wanted;
    for (const QString &name : columns) {
        unsigned c = 0;
        MdbColumn *col = nullptr;
        for (; c < numCols; ++c) {
            col = static_cast<MdbColumn *>(g_ptr_array_index(table.columns, c));
            if (QString::fromUtf8(col->name).compare(name, Qt::CaseInsensitive) == 0)
                break;
        }
        if (c == numCols)
            throw JetError(JetError::Kind::NoSuchColumn,
                           QStringLiteral("%1 表中没有 %2 列").arg(tableName, name));
        wanted.push_back({int(c), col->col_type});
    }
    return wanted;
}

// Turns the cells of the row libmdb has in its page buffer into values, each checked to lie
// within the page: a damaged row is an error, never a read past the buffer.
class CellReader {
public:
    CellReader(MdbHandle *mdb, JetDataPages &pages, const QString &tableName, const QStringList &columns)
        : m_mdb(mdb), m_pages(pages), m_tableName(tableName), m_columns(columns),
          m_jet4(mdb->f->jet_version != MDB_VER_JET3) {}

    // The cell of column `k` (of those asked for) in row `rowNumber`, into `value` and `text`.
    void read(const MdbField &field, int type, size_t k, size_t rowNumber, JetValue &value, QString &text) {
        value.isNull = field.is_null;
        value.isInteger = false;
        value.integer = 0;
        value.text = nullptr;
        if (field.is_null)
            return;
        const int start = field.start;
        const int size = field.siz;
        if (start < 0 || size < 0 || start + size > MDB_PGSIZE)
            throw unreadableRow();
        const unsigned char *data = m_mdb->pg_buf + start;
        switch (type) {
        case MDB_BYTE:
        case MDB_INT:
        case MDB_LONGINT:
            value.isInteger = true;
            value.integer = integerOf(data, size, type);
            text = QString::number(value.integer);
            break;
        case MDB_TEXT:
        case MDB_MEMO:
            readText(data, size, type, k, rowNumber, text);
            break;
        default:
            readByLibmdb(start, size, type, text);
            break;
        }
        value.text = &text;
    }

    JetError unreadableRow() const {
        return JetError(JetError::Kind::Damaged, QStringLiteral("%1 表中有一行无法读取").arg(m_tableName));
    }

private:
    qint64 integerOf(const unsigned char *data, int size, int type) const {
        const int width = type == MDB_BYTE ? 1 : type == MDB_INT ? 2 : 4;
        if (size < width)
            throw unreadableRow();
        if (width == 1)
            return data[0];
        if (width == 2)
            return qint16(quint16(data[0] | (data[1] << 8)));
        return qint32(quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 |
                      quint32(data[3]) << 24);
    }

    void readText(const unsigned char *data, int size, int type, size_t k, size_t rowNumber, QString &text) {
        if (!m_jet4) {
            readByLibmdb(int(data - m_mdb->pg_buf), size, type, text);
        } else if (type == MDB_TEXT) {
            decodeJet4Text({data, size_t(size)}, text);
        } else {
            // Read here whole, whatever its length: libmdb's own reading stops at its bind size
            // (16 KiB) without a word.
            const auto bytes = m_pages.memo({data, size_t(size)});
            if (!bytes)
                throw JetError(JetError::Kind::Damaged,
                               QStringLiteral("%1 表第 %2 行的 %3 列无法完整读取")
                                   .arg(m_tableName, QString::number(rowNumber), m_columns[qsizetype(k)]));
            decodeJet4Text(*bytes, text);
        }
    }

    void readByLibmdb(int start, int size, int type, QString &text) {
        char *converted = mdb_col_to_string(m_mdb, m_mdb->pg_buf, start, type, size);
        text = QString::fromUtf8(converted ? converted : "");
        g_free(converted);
    }

    MdbHandle *m_mdb;
    JetDataPages &m_pages;
    const QString &m_tableName;
    const QStringList &m_columns;
    const bool m_jet4;
};

} // namespace

void JetTableReader::readRows(const QString &tableName, const QStringList &columns, const RowSink &sink,
                              const std::function<void(size_t)> &onStart) {
    MdbHandle *mdb = m_handle->mdb;
    MdbCatalogEntry *found = tableEntry(mdb, tableName);
    if (!tableMapsHoldUp(m_handle->file, mdb->fmt, found->table_pg))
        throw JetError(JetError::Kind::Damaged, QStringLiteral("%1 表的页面索引已损坏").arg(tableName));
    std::unique_ptr<MdbTableDef, TableDeleter> table(mdb_read_table(found));
    if (!table || !mdb_read_columns(table.get()))
        throw JetError(JetError::Kind::Damaged, QStringLiteral("无法读取 %1 表的结构").arg(tableName));
    const std::vector<WantedColumn> wanted = wantedColumns(*table, tableName, columns);

    JetDataPages pages(m_handle->file, size_t(mdb->fmt->pg_size), mdb->fmt->row_count_offset);
    CellReader cells(mdb, pages, tableName, columns);
    std::vector<MdbField> fields(MDB_MAX_COLS);
    std::vector<JetValue> values(columns.size());
    std::vector<QString> texts(columns.size());
    for (auto &t : texts)
        t.reserve(256);

    // A damaged definition may declare billions of rows; a row takes more than 16 bytes of the
    // file, so no more than that is worth reserving for.
    if (onStart)
        onStart(std::min<size_t>(table->num_rows, m_handle->file.size() / 16));
    mdb_rewind_table(table.get());
    for (size_t rowNumber = 1; mdb_fetch_row(table.get()); ++rowNumber) {
        int rowStart = 0;
        size_t rowSize = 0;
        if (mdb_find_row(mdb, int(table->cur_row) - 1, &rowStart, &rowSize) != 0)
            throw cells.unreadableRow();
        rowStart &= kRowOffsetMask;
        if (rowSize > MDB_PGSIZE || size_t(rowStart) + rowSize > MDB_PGSIZE ||
            mdb_crack_row(table.get(), rowStart, rowSize, fields.data()) == 0)
            throw cells.unreadableRow();
        for (size_t k = 0; k < wanted.size(); ++k)
            cells.read(fields[size_t(wanted[k].field)], wanted[k].type, k, rowNumber, values[k], texts[k]);
        sink(values.data());
    }
}
