/*
 * Builds a throwaway certificate authority with OpenSSL. The constructor makes an EC P-256 key,
 * self-signs a CA certificate and writes it as PEM. It then issues the localhost server
 * certificate through issueServerCert, which signs with the CA key kept in Keys. Each OpenSSL
 * object is held by a unique_ptr with its free function, so a throw from fail or check at any step
 * releases what was made so far.
 */
#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <stdexcept>

namespace vexa::test {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Drains the whole OpenSSL error queue into the message, so the exception lists each cause and no
// stale error is left for the next call.
[[noreturn]] void fail(const std::string& what) {
    std::string text = what;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += "; ";
        text += buffer;
    }
    throw std::runtime_error("TestCa: " + text);
}

// For OpenSSL calls that return 1 on success; 0 and negative values both fail.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("EVP_EC_gen");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // X509V3_set_ctx_nodb is needed because no configuration database is given. Setting issuer and
    // subject lets "hash" and "keyid:always" be computed from the certificates' keys.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext) fail("extension " + value);
    // X509_add_ext stores its own copy, so ext frees this one either way.
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// An unsigned certificate with a random serial, valid for `validity`.
CertPtr makeCert(EVP_PKEY* key, const std::string& commonName, const Validity& validity) {
    CertPtr cert(X509_new());
    if (!cert) fail("X509_new");
    // Versions count from zero: 2 means X.509 v3, which extensions need.
    check(X509_set_version(cert.get(), 2), "X509_set_version");

    unsigned char serialBytes[16];
    check(RAND_bytes(serialBytes, sizeof serialBytes), "RAND_bytes");
    // Clearing the top bit makes the 16-byte value a positive DER integer.
    serialBytes[0] &= 0x7f;  // keep the serial positive
    BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        fail("serial");

    // Offsets are seconds from now: the default notBefore of -86400 starts validity one day back.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.notBefore) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.notAfter))
        fail("validity");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0),
          "subject CN");
    check(
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Vexa Tests"), -1, -1, 0),
        "subject O");
    // The certificate leaves here unsigned. Callers add the issuer and extensions before signing,
    // since the signature covers them.
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
    return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    BioPtr bio(BIO_new_file(path.c_str(), "wb"));
    if (!bio) fail("cannot write " + path);
    if (cert) check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
    // The mode is set on the new file before any key bytes are written into it.
    if (key) {
        ::chmod(path.c_str(), 0600);
        check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
              "PEM_write_bio_PrivateKey");
    }
    if (BIO_flush(bio.get()) != 1) fail("cannot flush " + path);
}

}  // namespace

struct TestCa::Keys {
    KeyPtr caKey;
    CertPtr caCert;
};

// m_dir is declared before the other members, so the folder exists before the body writes into it.
TestCa::TestCa(const std::string& commonName) : m_keys(std::make_unique<Keys>()) {
    m_keys->caKey = makeKey();
    m_keys->caCert = makeCert(m_keys->caKey.get(), commonName, Validity{});
    X509* ca = m_keys->caCert.get();
    // An issuer equal to the subject makes the certificate self-signed.
    check(X509_set_issuer_name(ca, X509_get_subject_name(ca)), "issuer");
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Each issued certificate copies this identifier into its authority key identifier through
    // "keyid:always".
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    if (X509_sign(ca, m_keys->caKey.get(), EVP_sha256()) <= 0) fail("signing the CA");

    m_caCertFile = m_dir.file("ca.crt");
    writePem(m_caCertFile, ca, nullptr);
    // Runs last because issueServerCert needs m_keys filled in.
    m_server = issueServerCert("server", {"localhost"}, {"127.0.0.1"});
}

TestCa::~TestCa() = default;

CertFiles TestCa::issueServerCert(const std::string& stem, const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ipAddresses, Validity validity) {
    KeyPtr key = makeKey();
    // The common name is the first DNS name, else the first IP, else stem; the constructor's call
    // gives "localhost".
    const std::string commonName =
        dnsNames.empty() ? (ipAddresses.empty() ? stem : ipAddresses.front()) : dnsNames.front();
    CertPtr cert = makeCert(key.get(), commonName, validity);
    X509* ca = m_keys->caCert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)), "issuer");

    std::string altNames;
    for (const auto& dns : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
    addExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), ca, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
    if (!altNames.empty()) addExtension(cert.get(), ca, NID_subject_alt_name, altNames);
    if (X509_sign(cert.get(), m_keys->caKey.get(), EVP_sha256()) <= 0) fail("signing " + stem);

    // Files are named after stem in this CA's folder; reusing a stem overwrites them, since
    // writePem opens with "wb".
    CertFiles files{m_dir.file(stem + ".crt"), m_dir.file(stem + ".key")};
    writePem(files.certFile, cert.get(), nullptr);
    writePem(files.keyFile, nullptr, key.get());
    return files;
}

std::string TestCa::caCertPem() const {
    return readFile(m_caCertFile);
}

std::string TestCa::caSubject() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The one-line name goes into a memory BIO. Its data is not NUL-terminated, so the string is
    // built from the returned size.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(m_keys->caCert.get()), 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

unsigned long TestCa::caSubjectHash() const {
    return X509_subject_name_hash(m_keys->caCert.get());
}

}  // namespace vexa::test
