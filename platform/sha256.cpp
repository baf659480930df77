/*
 * Computes SHA-256 digests through OpenSSL, for bytes handed in by a caller or for a whole file.
 * Both file functions end in one read loop, which feeds a local Sha256 and asks for its hex only
 * at end of file. The algorithm object is shared by the whole process, while each Sha256 owns its
 * own context.
 */
#include "platform/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include <QFile>

#include <openssl/evp.h>

namespace {
// Fetched once: EVP_sha256() alone makes every EVP_DigestInit_ex look the algorithm up again in
// OpenSSL's provider tables, under its locks, which costs more than hashing a small picture.
const EVP_MD *sha256Algorithm() {
    // A function-local static, so the first caller fetches it and threads arriving meanwhile wait.
    // A failed fetch stays null and is not tried again: restart() then throws each time.
    static const struct Algorithm {
        EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ~Algorithm() { EVP_MD_free(md); }
    } algorithm;
    return algorithm.md;
}
} // namespace

struct Sha256::Context {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
    void restart() {
        const EVP_MD *md = sha256Algorithm();
        if (!context || !md || EVP_DigestInit_ex(context, md, nullptr) != 1)
            throw std::bad_alloc();
    }
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
    m_context->restart();
}

Sha256::~Sha256() = default;

void Sha256::add(const char *data, size_t length) {
    EVP_DigestUpdate(m_context->context, data, length);
}

QByteArray Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->context, digest, &length);
    // A finalised context takes no more data until it is initialised again.
    m_context->restart();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

std::optional<FileDigest> digestOfFile(const QString &path, std::stop_token stop) {
    // With AT_FDCWD a relative path starts at the working directory.
    return digestOfFileIn(AT_FDCWD, QFile::encodeName(path), std::move(stop));
}

std::optional<FileDigest> digestOfFileIn(int folder, const QByteArray &name, std::stop_token stop) {
    const int fd = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<FileDigest> result;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        Sha256 hash;
        std::vector<char> buffer(256 * 1024);
        FileDigest digest;
        for (;;) {
            if (stop.stop_requested()) {
                ::close(fd);
                return std::nullopt;
            }
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            // Only end of file sets the result, so a read error leaves it empty rather than giving
            // the digest of a part. 600 KiB read in full pieces comes as 256, 256 and 88 KiB, then
            // 0.
            if (n == 0) {
                digest.sha256 = hash.hex();
                result = std::move(digest);
                break;
            }
            hash.add(buffer.data(), size_t(n));
            digest.bytes += n;
        }
    }
    ::close(fd);
    return result;
}
