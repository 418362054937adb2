#pragma once
// Certificate stores: the current user's root store (the folder
// rootStoreFolder() in OpenSSL's hashed form, which the request hook trusts)
// and certificate files opened as read-only stores.

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace Vexa::platform {

// One certificate. Copies share the same immutable certificate.
class Certificate {
public:
    // Takes over one reference of x509 (must not be null).
    explicit Certificate(X509* x509);

    // The subject as Windows renders an X.500 name: the attributes in their
    // encoded order as key=value ("C", "S", "L", "O", "OU", "CN", "E",
    // "STREET", "T", "G", "I", "SN", "DC", "SERIALNUMBER", ..., else
    // "OID.<dotted>"), joined by ", " (" + " inside a multi-valued part).
    // A value with a blank at either end or one of , + = " < > # ; CR LF is
    // put in double quotes, an inner quote doubled. Values are UTF-8.
    // Empty for an empty subject.
    std::string subjectName() const;

    // SHA-1 of the encoded certificate: 40 upper-case hexadecimal digits.
    std::string sha1Thumbprint() const;

    // The DER encoding.
    std::string encoded() const;

    // OpenSSL's subject hash, the stem of the certificate's name in a
    // hashed folder: 8 lower-case hexadecimal digits.
    std::string subjectHashName() const;

    X509* get() const { return m_x509.get(); }

private:
    std::shared_ptr<X509> m_x509;
};

// What the system asks before a certificate enters the user's root store.
// The front end implements it (a question showing the thumbprint); tests
// answer it.
class RootCertificateConsent {
public:
    virtual ~RootCertificateConsent() = default;
    // subject in X.500 form (UTF-8), thumbprint as Certificate gives it.
    // True lets the certificate in; false leaves the store unchanged.
    virtual bool confirmAdd(const std::string& subject, const std::string& sha1Thumbprint) = 0;
};

class CertificateStore {
public:
    ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // The current user's "ROOT" store, the folder rootStoreFolder(). Its
    // certificates are those in files named "<subject-hash>.<N>", read when
    // the store is opened; files that cannot be read are skipped. A missing
    // folder opens as an empty store (the first addition makes it). Null
    // when the folder is there but cannot be listed or is no folder.
    // Additions ask `consent`, which must outlive the store.
    static std::unique_ptr<CertificateStore> openUserRoot(RootCertificateConsent& consent);

    // A read-only store over a certificate file: PEM certificates (any line
    // ends; everything from the first zero byte on is ignored) or one DER
    // certificate. A file with nothing but blanks is an empty store. Null
    // when the file cannot be read or holds something else.
    static std::unique_ptr<CertificateStore> openFile(const std::string& path);
    // The same over bytes in memory.
    static std::unique_ptr<CertificateStore> openBytes(std::string bytes);

    // The certificates in enumeration order: hashed names in ascending order
    // (by hash, then by number), a file's certificates in their order.
    const std::vector<Certificate>& certificates() const { return m_certificates; }

    // Adds the certificate unless an equal one (same encoding) is already
    // there. For the user's root store, asks the consent first and then
    // writes it as "<subject-hash>.<N>" with the first N not taken, so
    // subjects that hash alike live side by side. False when it is already
    // there, the user declines, the store is a file store, or the file
    // cannot be written; the store is unchanged then.
    bool addNew(const Certificate& certificate);

private:
    CertificateStore() = default;

    std::string m_folder;                         // empty for a file store
    RootCertificateConsent* m_consent = nullptr;  // set for the user's root store
    std::vector<Certificate> m_certificates;
};

}  // namespace Vexa::platform
