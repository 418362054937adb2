/*
 * Tests the certificate wrapper and the two kinds of certificate store against certificates made
 * with OpenSSL. makeCertificate builds self-signed certificates with chosen subject attributes, so
 * subject rendering and thumbprints can be checked, while TestCa supplies whole CAs whose files
 * feed the file-store cases. The user-root cases run inside a ScopedTrustStore's root folder and
 * drive addNew through RecordingConsent, which shows which certificates prompt a question and
 * which land on disk. They then reopen the folder and make real requests through clientGet to see
 * that verification follows exactly what was added.
 */
#include "platform/certificate_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/trust_store.h"
#include "tests/platform/client_request.h"
#include "tests/support/script_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"

namespace {

using namespace vexa::test;
using Vexa::platform::Certificate;
using Vexa::platform::CertificateStore;
using Vexa::platform::RootCertificateConsent;

// One subject attribute, in encoding order; field is an OpenSSL short name or a dotted OID, and
// joinsPrevious puts the value into the prior entry's RDN, e.g. OU then CN joined renders as
// "OU=Certs + CN=Root".
struct NamePart {
    const char* field;
    std::string value;
    bool joinsPrevious = false;  // same multi-valued part as the one before
};

// A self-signed certificate with exactly these subject attributes.
Certificate makeCertificate(const std::vector<NamePart>& parts) {
    // One fresh P-256 key is both embedded and used for signing, which with issuer equal to
    // subject makes the certificate self-signed; the key is freed only after X509_sign has used
    // it.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    // Version value 2 means X.509 v3.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    // Valid from now for one hour.
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_NAME* name = X509_get_subject_name(x509);
    for (const NamePart& part : parts) {
        // loc -1 appends at the end; set -1 adds to the last RDN instead of starting a new one
        // (0), which is how joinsPrevious builds a multi-valued part. A rejected field name fails
        // the expectation and names the field.
        EXPECT_EQ(
            X509_NAME_add_entry_by_txt(name, part.field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(part.value.c_str()),
                                       -1, -1, part.joinsPrevious ? -1 : 0),
            1)
            << part.field;
    }
    X509_set_issuer_name(x509, name);
    X509_set_pubkey(x509, key);
    X509_sign(x509, key, EVP_sha256());
    EVP_PKEY_free(key);
    // The X509 is passed to Certificate and is not freed here.
    return Certificate(x509);
}

// Reads the CA's certificate back through openFile and expects exactly one; at(0) throws rather
// than reading past an empty list.
Certificate certificateOf(const TestCa& ca) {
    auto file = CertificateStore::openFile(ca.caCertFile());
    EXPECT_TRUE(file && file->certificates().size() == 1);
    return file->certificates().at(0);
}

// Uppercase hex of the SHA-1 of bytes, two characters per digest byte, so 20 bytes give 40
// characters; an independent check of sha1Thumbprint.
std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
    std::string out;
    // Two hex digits plus the terminator snprintf writes.
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02X", digest[i]);
        out += two;
    }
    return out;
}

// Encodings in the order certificates() returns them, so tests compare order as well as
// membership.
std::vector<std::string> encodings(const CertificateStore& store) {
    std::vector<std::string> out;
    for (const Certificate& c : store.certificates()) out.push_back(c.encoded());
    return out;
}

std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted because directory_iterator's order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

// The search resumes past the inserted text, so a replacement that contains from is not replaced
// again: "\n" to "\r\n" turns "a\nb" into "a\r\nb" once.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Records every subject and thumbprint it is asked about and returns the settable answer, so tests
// can count prompts and refuse one.
class RecordingConsent : public RootCertificateConsent {
public:
    bool answer = true;
    std::vector<std::pair<std::string, std::string>> questions;
    bool confirmAdd(const std::string& subject, const std::string& thumbprint) override {
        questions.emplace_back(subject, thumbprint);
        return answer;
    }
};

// Checks Windows-style rendering: ST shown as S, emailAddress as E, unknown OIDs as OID.x,
// attributes kept in encoded order, values quoted when they hold a comma, a leading space or '#',
// inner quotes doubled, joined parts separated by " + ", and an empty subject giving "".
TEST(Certificate, RendersTheSubjectAsWindowsDoes) {
    struct Case {
        std::vector<NamePart> parts;
        std::string expected;
    } cases[] = {
        {{{"C", "CN"},
          {"ST", "Shanghai"},
          {"L", "Pudong"},
          {"O", "Vexa"},
          {"OU", "Dev"},
          {"CN", "Vexa Root"}},
         "C=CN, S=Shanghai, L=Pudong, O=Vexa, OU=Dev, CN=Vexa Root"},
        {{{"CN", "Root"}, {"O", "Vexa"}}, "CN=Root, O=Vexa"},  // encoded order, not sorted
        {{{"O", "Vexa, Inc."}, {"CN", " padded"}, {"OU", "a#b"}},
         "O=\"Vexa, Inc.\", CN=\" padded\", OU=\"a#b\""},
        {{{"CN", "say \"hi\""}}, "CN=\"say \"\"hi\"\"\""},
        {{{"OU", "Certs"}, {"CN", "Root", true}}, "OU=Certs + CN=Root"},
        {{{"emailAddress", "ca@vexa.example"}, {"DC", "example"}}, "E=ca@vexa.example, DC=example"},
        {{{"1.2.3.4", "odd"}}, "OID.1.2.3.4=odd"},
        {{{"CN", "\xE5\xBC\x80\xE5\x8F\x91"}}, "CN=\xE5\xBC\x80\xE5\x8F\x91"},  // 开发, UTF-8
        {{}, ""},
    };
    // Each case builds a fresh certificate, so nothing carries between cases.
    for (const Case& c : cases) EXPECT_EQ(makeCertificate(c.parts).subjectName(), c.expected);
}

TEST(Certificate, ThumbprintIsTheSha1OfTheEncoding) {
    const Certificate certificate = makeCertificate({{"CN", "Vexa"}});
    const std::string thumbprint = certificate.sha1Thumbprint();
    // 40 characters is 20 SHA-1 bytes in hex.
    EXPECT_EQ(thumbprint.size(), 40u);
    EXPECT_EQ(thumbprint, sha1Hex(certificate.encoded()));
}

// openFile must take PEM with LF, CR LF or CR CR LF endings, a NUL and junk after the block, a
// one-line base64 body, raw DER and several certificates, and must open empty or blank content as
// an empty store.
TEST(FileStore, ReadsPemInAnyLayoutAndDer) {
    TestCa first("First CA"), second("Second CA");
    const std::string pem = first.caCertPem();
    // The DER of the first CA is what every non-empty case must yield first.
    const std::string expected = certificateOf(first).encoded();
    // The PEM body with armour and newlines removed, used to build the one-line case.
    const std::string base64 = [&] {
        std::string body = replaceAll(pem, "-----BEGIN CERTIFICATE-----", "");
        body = replaceAll(body, "-----END CERTIFICATE-----", "");
        return replaceAll(body, "\n", "");
    }();
    struct Case {
        const char* what;
        std::string bytes;
        size_t count;
    } cases[] = {
        {"LF", pem, 1},
        {"CR LF", replaceAll(pem, "\n", "\r\n"), 1},
        {"CR CR LF, zero and more after it",
         replaceAll(pem, "\n", "\r\r\n") + std::string(1, '\0') + "junk", 1},
        {"one base64 line, written in text mode",
         "-----BEGIN CERTIFICATE-----\r\r\n" + base64 + "\r\r\n-----END CERTIFICATE-----" +
             std::string(1, '\0'),
         1},
        {"DER", expected, 1},
        {"two certificates", pem + second.caCertPem(), 2},
        {"empty", "", 0},
        {"blank", " \r\n", 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Every case writes the same name c.crt in one folder.
        auto store = CertificateStore::openFile(dir.write("c.crt", c.bytes));
        ASSERT_TRUE(store) << c.what;
        ASSERT_EQ(store->certificates().size(), c.count) << c.what;
        // Only the first certificate is compared; with two certificates it must be the first CA's.
        if (c.count > 0) {
            EXPECT_EQ(store->certificates()[0].encoded(), expected) << c.what;
        }
    }
}

// Unlike empty or blank files, these fail to open: a missing file, a directory, text without a PEM
// block, and a PEM block whose body is no certificate.
TEST(FileStore, CannotOpenWhatHoldsNoCertificate) {
    TempDir dir;
    EXPECT_FALSE(CertificateStore::openFile(dir.file("missing.crt")));
    EXPECT_FALSE(CertificateStore::openFile(dir.path()));
    EXPECT_FALSE(CertificateStore::openFile(dir.write("a.crt", "hello")));
    EXPECT_FALSE(CertificateStore::openFile(
        dir.write("b.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")));
}

TEST(FileStore, TakesNoAdditions) {
    TestCa ca;
    auto store = CertificateStore::openFile(ca.caCertFile());
    ASSERT_TRUE(store);
    // A file store refuses addNew even for a certificate it does not hold.
    EXPECT_FALSE(store->addNew(makeCertificate({{"CN", "other"}})));
}

// Two CAs of the same subject hash alike; both must be found by OpenSSL.
TEST(UserRootStore, AddsOnlyNewCertificatesAfterConsentUnderTheNextFreeHashedName) {
    ScopedTrustStore trust;
    // With the folder gone, opening must still succeed and must not create it.
    std::filesystem::remove(trust.rootFolder());
    TestCa a("Same Name"), b("Same Name"), refused("Refused CA");
    const Certificate certA = certificateOf(a), certB = certificateOf(b);
    // Both same-named CAs share this hash stem, so the second must take suffix .1 after the
    // first's .0.
    const std::string stem = certA.subjectHashName();
    ASSERT_EQ(certB.subjectHashName(), stem);
    RecordingConsent consent;

    auto store = CertificateStore::openUserRoot(consent);
    ASSERT_TRUE(store);  // a missing folder is an empty store
    EXPECT_TRUE(store->certificates().empty());
    EXPECT_FALSE(std::filesystem::exists(trust.rootFolder()));

    // The first add asks once, passing the rendered subject and the uppercase SHA-1 thumbprint.
    EXPECT_TRUE(store->addNew(certA));
    ASSERT_EQ(consent.questions.size(), 1u);
    EXPECT_EQ(consent.questions[0].first, "CN=Same Name, O=Vexa Tests");
    EXPECT_EQ(consent.questions[0].second, sha1Hex(certA.encoded()));

    EXPECT_FALSE(store->addNew(certA));  // already there: not asked again
    EXPECT_EQ(consent.questions.size(), 1u);
    // Same stem as certA, so it lands under the next free suffix.
    EXPECT_TRUE(store->addNew(certB));

    // A refused add returns false yet still counts as a question, three in all, and writes no
    // file.
    consent.answer = false;
    EXPECT_FALSE(store->addNew(certificateOf(refused)));
    EXPECT_EQ(consent.questions.size(), 3u);
    // Only .0 and .1 exist, so the refused CA left nothing on disk.
    EXPECT_EQ(folderNames(trust.rootFolder()),
              (std::vector<std::string>{stem + ".0", stem + ".1"}));

    auto reopened = CertificateStore::openUserRoot(consent);
    ASSERT_TRUE(reopened);
    // The reopened store lists the files in suffix order.
    EXPECT_EQ(encodings(*reopened), (std::vector<std::string>{certA.encoded(), certB.encoded()}));
    // Duplicates are recognised from disk as well, not only within the session that added them.
    EXPECT_FALSE(reopened->addNew(certB));

    // Servers built from b and from refused: the first verifies through the second file of the
    // shared stem, the other fails because its CA was refused.
    ScriptServer underSecond(b.server()), underRefused(refused.server());
    underSecond.setHandler([](const Request&) { return Reply::make(200, "ok"); });
    underRefused.setHandler([](const Request&) { return Reply::make(200, "ok"); });
    EXPECT_EQ(clientGet(underSecond.url("x")), CURLE_OK);
    EXPECT_EQ(clientGet(underRefused.url("x")), CURLE_PEER_FAILED_VERIFICATION);
}

// Only lowercase hashed names are read, in numeric suffix order, so .2 (A) comes before .12 (B)
// even though "12" sorts before "2" as text; other names, unreadable content and directories are
// skipped without failing the open.
TEST(UserRootStore, EnumeratesHashedNamesInOrderAndSkipsWhatItCannotRead) {
    ScopedTrustStore trust;
    TestCa a("A"), b("B"), c("C");
    const std::string root = trust.rootFolder();
    const std::string stemA = certificateOf(a).subjectHashName();
    writeFile(root + "/" + stemA + ".12", b.caCertPem());
    writeFile(root + "/" + stemA + ".2", a.caCertPem());
    writeFile(root + "/notes.pem", c.caCertPem());   // not a hashed name
    writeFile(root + "/ABCDEF01.0", c.caCertPem());  // OpenSSL looks up lower case
    writeFile(root + "/0123abcd.0", "not a certificate");
    std::filesystem::create_directory(root + "/0123abcd.1");
    RecordingConsent consent;

    auto store = CertificateStore::openUserRoot(consent);
    ASSERT_TRUE(store);
    EXPECT_EQ(encodings(*store),
              (std::vector<std::string>{certificateOf(a).encoded(), certificateOf(b).encoded()}));
}

// A file where the folder belongs, or a folder that cannot be listed, makes openUserRoot fail,
// unlike a missing folder, which opens empty.
TEST(UserRootStore, CannotBeOpenedWhenTheFolderCannotBeListed) {
    ScopedTrustStore trust;
    RecordingConsent consent;
    std::filesystem::remove(trust.rootFolder());
    writeFile(trust.rootFolder(), "a file where the folder belongs");
    EXPECT_FALSE(CertificateStore::openUserRoot(consent));
    // Removed so create_directory can make a real folder for the permission case.
    std::filesystem::remove(trust.rootFolder());

    if (::geteuid() != 0) {  // permissions do not bind the superuser
        std::filesystem::create_directory(trust.rootFolder());
        ::chmod(trust.rootFolder().c_str(), 0);
        // Mode 0 denies listing; the mode goes back to 0755 right after.
        EXPECT_FALSE(CertificateStore::openUserRoot(consent));
        ::chmod(trust.rootFolder().c_str(), 0755);
    }
}

}  // namespace
