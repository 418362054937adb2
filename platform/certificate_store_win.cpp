// The Windows side of platform/certificate_store.h, through Crypt32: the
// user's root store is the system store "ROOT" of the current user, and a
// Certificate holds a certificate context (X509 is this file's own type
// here: no OpenSSL on Windows).
#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <utility>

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
    return StoreHandle(
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT"));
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

// Windows' keys for the attributes it knows; others are shown by OID.
std::string windowsKey(const char* oid) {
    static const std::pair<const char*, const char*> kKeys[] = {
        {"2.5.4.6", "C"},
        {"2.5.4.8", "S"},
        {"2.5.4.7", "L"},
        {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"},
        {"2.5.4.3", "CN"},
        {"1.2.840.113549.1.9.1", "E"},
        {"2.5.4.9", "STREET"},
        {"2.5.4.12", "T"},
        {"2.5.4.42", "G"},
        {"2.5.4.43", "I"},
        {"2.5.4.4", "SN"},
        {"0.9.2342.19200300.100.1.25", "DC"},
        {"2.5.4.5", "SERIALNUMBER"},
        {"2.5.4.13", "Description"},
        {"2.5.4.17", "PostalCode"},
        {"2.5.4.18", "POBox"},
        {"2.5.4.20", "Phone"},
        {"2.5.4.24", "X21Address"},
        {"2.5.4.46", "dnQualifier"},
    };
    for (const auto& [known, key] : kKeys)
        if (std::string(known) == oid) return key;
    return std::string("OID.") + oid;
}

bool needsQuotes(const std::string& value) {
    if (value.empty()) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (blank(value.front()) || blank(value.back())) return true;
    return value.find_first_of(",+=\"<>#;\r\n") != std::string::npos;
}

std::string renderValue(const CERT_RDN_ATTR& attribute) {
    if (attribute.dwValueType == CERT_RDN_OCTET_STRING ||
        attribute.dwValueType == CERT_RDN_ENCODED_BLOB ||
        attribute.dwValueType == CERT_RDN_ANY_TYPE) {
        // Not a character string: the bytes in hexadecimal.
        return "#" + hexText(attribute.Value.pbData, attribute.Value.cbData, true);
    }
    CERT_RDN_VALUE_BLOB value = attribute.Value;
    const DWORD size = ::CertRDNValueToStrW(attribute.dwValueType, &value, nullptr, 0);
    std::wstring wide(size, L'\0');
    if (size > 0) ::CertRDNValueToStrW(attribute.dwValueType, &value, wide.data(), size);
    const std::string text = win::narrow(wide.data(), size > 0 ? size - 1 : 0);
    if (!needsQuotes(text)) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// The attributes in their encoded order: ", " between parts, " + " within
// a multi-valued one.
std::string renderName(const CERT_NAME_INFO& name) {
    std::string out;
    for (DWORD i = 0; i < name.cRDN; ++i) {
        const CERT_RDN& part = name.rgRDN[i];
        for (DWORD k = 0; k < part.cRDNAttr; ++k) {
            if (!out.empty()) out += k == 0 ? ", " : " + ";
            out += windowsKey(part.rgRDNAttr[k].pszObjId) + "=" + renderValue(part.rgRDNAttr[k]);
        }
    }
    return out;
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
    const CERT_NAME_BLOB& subject = m_x509->context->pCertInfo->Subject;
    CERT_NAME_INFO* name = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, subject.pbData, subject.cbData,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &name, &size))
        return {};
    const std::unique_ptr<void, win::LocalRelease> release(name);
    return renderName(*name);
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
    // The program's own rule first (the console's: the thumbprint the user
    // gave); Windows then asks the user itself before a root enters this
    // store, and a refusal there fails the addition.
    if (!m_consent->confirmAdd(certificate.subjectName(), certificate.sha1Thumbprint()))
        return false;
    const StoreHandle root = openRootStore();
    if (!root || !::CertAddEncodedCertificateToStore(
                     root.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(encoding.data()),
                     DWORD(encoding.size()), CERT_STORE_ADD_NEW, nullptr))
        return false;
    m_certificates.push_back(certificate);
    return true;
}

}  // namespace Vexa::platform
