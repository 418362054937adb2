#pragma once
// Throwaway PKI for HTTPS tests: made at test time, never committed.

#include "tests/support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace vexa::test {

// When an issued certificate is valid, in seconds from now (negative: in
// the past). The default covers any clock skew of the test machine.
struct Validity {
    long notBefore = -24L * 3600;
    long notAfter = 10L * 365 * 24 * 3600;
};

// A server certificate with its private key, both as PEM files.
struct CertFiles {
    std::string certFile;  // the leaf certificate only (its CA is a root)
    std::string keyFile;   // unencrypted private key, mode 0600
};

// A self-signed root CA (EC P-256, SHA-256, basicConstraints CA:TRUE) and a
// server certificate it signed for DNS "localhost" and IP 127.0.0.1, written
// as PEM files into a private temporary folder that lives as long as the
// object. Two objects are unrelated: a client trusting one refuses the other's
// server ("not trusted" tests).
// Construction throws std::runtime_error (with OpenSSL's error text) when a
// key, certificate or file cannot be made. The object is immutable after
// construction except for issueServerCert; const members may be used from any
// thread.
class TestCa {
public:
    explicit TestCa(const std::string& commonName = "Vexa Test Root CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // PEM file of the CA certificate (what a client installs as trusted).
    const std::string& caCertFile() const { return m_caCertFile; }
    // The same certificate's PEM text.
    std::string caCertPem() const;
    // The CA's subject as OpenSSL's one-line form, e.g. "CN = Vexa Test Root CA, O = Vexa Tests".
    std::string caSubject() const;
    // X509_subject_name_hash of the CA certificate (the hashed-folder file name stem).
    unsigned long caSubjectHash() const;

    // The "localhost"/127.0.0.1 server certificate and key.
    const CertFiles& server() const { return m_server; }

    // Issues another server certificate signed by this CA, for other names
    // (a wrong-host test, say) or other dates (not yet valid, expired: the
    // CA itself stays valid now). dnsNames and ipAddresses go into
    // subjectAltName; stem names the files (<stem>.crt, <stem>.key) in this
    // CA's folder. Throws std::runtime_error on failure.
    CertFiles issueServerCert(const std::string& stem, const std::vector<std::string>& dnsNames,
                              const std::vector<std::string>& ipAddresses, Validity validity = {});

    // The folder that holds the PEM files.
    const std::string& folder() const { return m_dir.path(); }

private:
    struct Keys;
    TempDir m_dir{"vexa-ca-"};
    std::string m_caCertFile;
    CertFiles m_server;
    std::unique_ptr<Keys> m_keys;  // CA key and certificate, kept to sign more
};

}  // namespace vexa::test
