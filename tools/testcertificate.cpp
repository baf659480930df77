/*
 * Builds a P-256 key and a certificate signed with that same key in memory, then writes both as
 * PEM files. The certificate's fields are filled in before signing, because the signature covers
 * them. OpenSSL objects are held by owning pointers, so early returns release them, and a failed
 * step is reported through OpenSSL's error queue.
 */
#include "tools/testcertificate.h"

#include <memory>

#include <QFile>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace {

struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;

// Takes the oldest error off this thread's queue; later ones stay there.
QString opensslError(const char *what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(text));
}

// The certificate is passed as both issuer and subject because it signs itself. "hash" is computed
// from its public key, which must therefore be set first. X509_add_ext stores a copy, so the
// extension made here is still freed on return.
bool addExtension(X509 *cert, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// `key` must match what `object` really points to, since it alone picks the cast. The private key
// is written without encryption: no cipher or passphrase is given.
bool writePem(const QString &path, bool key, void *object) {
    Owned<BIO> out(BIO_new_file(QFile::encodeName(path).constData(), "w"));
    if (!out)
        return false;
    return key ? PEM_write_bio_PrivateKey(out.get(), static_cast<EVP_PKEY *>(object), nullptr, nullptr, 0,
                                          nullptr, nullptr) == 1
               : PEM_write_bio_X509(out.get(), static_cast<X509 *>(object)) == 1;
}

} // namespace

bool WriteTestCertificate(const QString &certificateFile, const QString &keyFile, QString *error) {
    auto fail = [error](const char *what) {
        if (error)
            *error = opensslError(what);
        return false;
    };
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(X509_new());
    if (!key || !cert)
        return fail("cannot make a key");
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f; // positive
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Points into the certificate, which keeps ownership; entries added through it change the
    // subject directly.
    X509_NAME *name = X509_get_subject_name(cert.get());
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. Validity
    // runs from an hour ago to 30 days (2,592,000 s) ahead. The issuer is copied from the subject,
    // so the common name must be added before it.
    if (!serialSet || X509_set_version(cert.get(), 2) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) ||
        X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        !addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return fail("cannot make the certificate");
    if (!writePem(certificateFile, false, cert.get()) || !writePem(keyFile, true, key.get()))
        return fail("cannot write the certificate");
    return true;
}
