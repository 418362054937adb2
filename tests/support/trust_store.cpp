/*
 * Keeps certificates in a folder laid out for OpenSSL's hashed lookup. Each file is named by its
 * subject hash as eight hex digits, a dot and a counter. ScopedTrustStore points XDG_DATA_HOME and
 * XDG_STATE_HOME at its temporary home for its lifetime and restores the previous values
 * afterwards. It installs into the vexa/ROOT folder there.
 */
#include "tests/support/trust_store.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vexa::test {
namespace {

struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

CertPtr readPem(const std::string& pem, const std::string& what) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    // Only the first certificate in the text is read.
    CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) throw std::runtime_error("not a PEM certificate: " + what);
    return cert;
}

}  // namespace

std::string installHashedCertificate(const std::string& folder, const std::string& pemFile) {
    const std::string pem = readFile(pemFile);
    CertPtr cert = readPem(pem, pemFile);
    char stem[32];
    std::snprintf(stem, sizeof stem, "%08lx", X509_subject_name_hash(cert.get()));

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Takes the first free number unless an identical certificate turns up first. Reinstalling
    // therefore returns the old path, and a different certificate with the same subject hash gets
    // the next number: ca at ".0", a same-named twin at ".1".
    for (int n = 0;; ++n) {
        const std::string path = folder + "/" + stem + "." + std::to_string(n);
        if (!std::filesystem::exists(path)) {
            writeFile(path, pem);
            return path;
        }
        CertPtr existing;
        try {
            existing = readPem(readFile(path), path);
        } catch (const std::runtime_error&) {
            continue;  // not a certificate: leave it, take the next number
        }
        if (X509_cmp(existing.get(), cert.get()) == 0) return path;
    }
}

ScopedTrustStore::ScopedTrustStore() {
    // An unset variable stays nullopt, so the destructor unsets it again rather than setting a
    // value.
    if (const char* old = std::getenv("XDG_DATA_HOME")) m_previous = old;
    if (const char* old = std::getenv("XDG_STATE_HOME")) m_previousState = old;
    m_root = m_home.makeDir("vexa/ROOT");
    ::setenv("XDG_DATA_HOME", m_home.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", m_home.makeDir("state").c_str(), 1);
}

ScopedTrustStore::~ScopedTrustStore() {
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    restore("XDG_DATA_HOME", m_previous);
    restore("XDG_STATE_HOME", m_previousState);
}

std::string ScopedTrustStore::install(const std::string& pemFile) const {
    return installHashedCertificate(m_root, pemFile);
}

}  // namespace vexa::test
