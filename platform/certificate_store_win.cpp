// The Windows side of platform/certificate_store.h, through Crypt32: the
// user's root store is the system store "ROOT" of the current user, and a
// Certificate holds a certificate context (X509 is this file's own type
// here: no OpenSSL on Windows).
#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/certificate_store.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/win_common.h"

struct x509_st {
    PCCERT_CONTEXT context;
};

namespace Vexa::platform {
namespace {

// What marks the user's root store in m_folder: the system store's name.
constexpr const char* kRootStoreName = "ROOT";

struct StoreClose {
    void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StoreHandle = std::unique_ptr<void, StoreClose>;

StoreHandle openRootStore() {
    return StoreHandle(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT"));
}

void addContext(std::vector<Certificate>& out, PCCERT_CONTEXT context) {
    out.emplace_back(new x509_st{context});
}

bool addEncoded(std::vector<Certificate>& out, const BYTE* der, DWORD size) {
    PCCERT_CONTEXT context = ::CertCreateCertificateContext(X509_ASN_ENCODING, der, size);
    if (!context) return false;
    addContext(out, context);
    return true;
}

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
}

// Certificates of a file's bytes; false when they are neither one DER
// certificate, nor PEM certificates, nor blank.
bool parseCertificates(std::string bytes, std::vector<Certificate>& out) {
    if (!bytes.empty() && bytes[0] == '\x30' &&
        addEncoded(out, reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size())))
        return true;
    // A file written from a zero-terminated text carries the zero with it.
    if (size_t zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
    if (isBlank(bytes)) return true;
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    bool ok = false;
    for (size_t at = bytes.find(kBegin); at != std::string::npos; at = bytes.find(kBegin, at)) {
        const size_t end = bytes.find(kEnd, at);
        if (end == std::string::npos) break;
        const std::string base64 = bytes.substr(at + kBegin.size(), end - at - kBegin.size());
        at = end + kEnd.size();
        DWORD size = 0;
        if (!::CryptStringToBinaryA(base64.data(), DWORD(base64.size()), CRYPT_STRING_BASE64,
                                    nullptr, &size, nullptr, nullptr))
            break;
        std::vector<BYTE> der(size);
        if (!::CryptStringToBinaryA(base64.data(), DWORD(base64.size()), CRYPT_STRING_BASE64,
                                    der.data(), &size, nullptr, nullptr) ||
            !addEncoded(out, der.data(), size))
            break;
        ok = true;
    }
    return ok;
}

bool readWholeFile(const std::string& path, std::string& bytes) {
    return readRegularFile(path, [&](const char* data, size_t size) {
        bytes.append(data, size);
        return true;
    });
}

}  // namespace

Certificate::Certificate(X509* x509)
    : m_x509(x509, [](X509* x) {
          ::CertFreeCertificateContext(x->context);
          delete x;
      }) {}

std::string Certificate::subjectName() const {
    CERT_NAME_BLOB* subject = &m_x509->context->pCertInfo->Subject;
    const DWORD size = ::CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, 0);
    if (size <= 1) return {};
    std::wstring text(size, L'\0');
    ::CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, text.data(), size);
    return win::narrow(text.data(), size - 1);
}

std::string Certificate::sha1Thumbprint() const {
    BYTE digest[20];
    DWORD size = sizeof digest;
    if (!::CertGetCertificateContextProperty(m_x509->context, CERT_SHA1_HASH_PROP_ID, digest,
                                             &size))
        return {};
    return hexText(digest, size, true);
}

std::string Certificate::encoded() const {
    return std::string(reinterpret_cast<const char*>(m_x509->context->pbCertEncoded),
                       m_x509->context->cbCertEncoded);
}

std::string Certificate::subjectHashName() const {
    // The stem of OpenSSL's hashed folders: Windows keeps its stores
    // otherwise, and nothing on Windows names a file by it.
    return {};
}

CertificateStore::~CertificateStore() = default;

std::unique_ptr<CertificateStore> CertificateStore::openUserRoot(RootCertificateConsent& consent) {
    const StoreHandle root = openRootStore();
    if (!root) return nullptr;
    std::unique_ptr<CertificateStore> store(new CertificateStore);
    store->m_folder = kRootStoreName;
    store->m_consent = &consent;
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(root.get(), nullptr); c;
         c = ::CertEnumCertificatesInStore(root.get(), c))
        addContext(store->m_certificates, ::CertDuplicateCertificateContext(c));
    return store;
}

std::unique_ptr<CertificateStore> CertificateStore::openFile(const std::string& path) {
    std::string bytes;
    if (!readWholeFile(path, bytes)) return nullptr;
    return openBytes(std::move(bytes));
}

std::unique_ptr<CertificateStore> CertificateStore::openBytes(std::string bytes) {
    std::unique_ptr<CertificateStore> store(new CertificateStore);
    if (!parseCertificates(std::move(bytes), store->m_certificates)) return nullptr;
    return store;
}

bool CertificateStore::addNew(const Certificate& certificate) {
    if (m_folder.empty() || !m_consent) return false;
    const std::string encoding = certificate.encoded();
    if (encoding.empty()) return false;
    for (const Certificate& present : m_certificates) {
        if (present.encoded() == encoding) return false;
    }
    // Windows itself asks the user before a root enters this store (showing
    // the thumbprint), so the consent is not asked a second time; a refusal
    // there fails the addition.
    const StoreHandle root = openRootStore();
    if (!root ||
        !::CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING,
                                            reinterpret_cast<const BYTE*>(encoding.data()),
                                            DWORD(encoding.size()), CERT_STORE_ADD_NEW, nullptr))
        return false;
    m_certificates.push_back(certificate);
    return true;
}

}  // namespace Vexa::platform
