/*
 * Tests the root-certificate installation step against a scoped trust store and test certificate
 * authorities. The fixture turns a test CA into a MakerCertificate in the program's stored layout
 * and runs installRootCertificate with a notice callback and a RecordingUser that answers the
 * store's confirmation. Both the callback and the user can run a hook at the moment they are
 * shown. Tests use these hooks to change the certificate file or the store between the notice, the
 * question and the import. They then check the result code, what was shown and asked, the store
 * contents and the program folder. The last two tests check the configured maker certificate
 * itself.
 */
#include "startup/root_certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/certificate_store.h"
#include "platform/text.h"
#include "startup/product.h"
#include "tests/platform/client_request.h"
#include "tests/support/script_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "vexa/build_config.h"

namespace {

using namespace vexa::test;
using Vexa::MakerCertificate;
using Vexa::platform::Certificate;
using Vexa::platform::CertificateStore;

// Replaces from left to right and resumes after the inserted text, so a replacement that contains
// the search text is never scanned again. For example, replaceAll("aa", "a", "ab") gives "abab".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Removes the armor lines and every CR and LF, leaving only the base64 text as one run.
std::string base64Body(const std::string& pem) {
    std::string body = replaceAll(pem, "-----BEGIN CERTIFICATE-----", "");
    body = replaceAll(body, "-----END CERTIFICATE-----", "");
    return replaceAll(replaceAll(body, "\n", ""), "\r", "");
}

// A CA's certificate in the layout the program stores it in.
MakerCertificate makerFrom(const TestCa& ca, const std::string& subject) {
    // Puts the body back as a single base64 line between CRLF-terminated armor and appends one
    // zero byte. This is the layout that the MakerCertificate test below requires of the
    // configured certificate.
    return {"-----BEGIN CERTIFICATE-----\r\n" + base64Body(ca.caCertPem()) +
                "\r\n-----END CERTIFICATE-----" + std::string(1, '\0'),
            subject};
}

// A missing path or a non-folder gives an empty list instead of throwing. Sorting keeps
// comparisons independent of directory order.
std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The user: reads the notice and answers the store's question.
class RecordingUser : public Vexa::platform::RootCertificateConsent {
public:
    bool answer = true;
    std::function<void()> whileAsked;  // runs while the question is open
    std::vector<std::string> notices;
    std::vector<std::pair<std::string, std::string>> questions;

    // Records the subject and thumbprint before running whileAsked, so a hook sees the question
    // already counted. The returned answer decides whether the store adds the certificate.
    bool confirmAdd(const std::string& subject, const std::string& thumbprint) override {
        questions.emplace_back(subject, thumbprint);
        if (whileAsked) whileAsked();
        return answer;
    }
};

class RootCertificateTest : public ::testing::Test {
protected:
    ScopedTrustStore trust;
    // maker is built from ca and folder from programs. Members are initialised in declaration
    // order, so ca must stay above maker and programs above folder.
    TestCa ca{"Vexa Maker Root CA"};
    MakerCertificate maker = makerFrom(ca, "CN=Vexa Maker Root CA, O=Vexa Tests");
    TempDir programs;
    std::string folder = programs.makeDir("app");
    RecordingUser user;
    std::function<void()> whileNoticeShown;

    // Records each notice text and then runs whileNoticeShown. The fixture's maker is passed in
    // place of the configured certificate.
    int install(const std::string& programFolder) {
        return Vexa::installRootCertificate(
            programFolder, Vexa::kRootCertFileName,
            [&](const std::string& text) {
                user.notices.push_back(text);
                if (whileNoticeShown) whileNoticeShown();
            },
            user, maker);
    }
    std::string certificateFile() const { return folder + "/" + Vexa::kRootCertFileName; }
    // The thumbprint the store must show for the maker, read from the first certificate in the
    // CA's own file.
    std::string makerThumbprint() const {
        return CertificateStore::openFile(ca.caCertFile())->certificates().at(0).sha1Thumbprint();
    }
};

TEST_F(RootCertificateTest, PresentBeforeShowsNothingAndWritesNothing) {
    trust.install(ca.caCertFile());
    // This folder is never created. A result of 1 with no notice, no question and no folder shows
    // that a certificate already present ends the step before anything is written.
    const std::string notYetMade = programs.file("not yet made");
    EXPECT_EQ(install(notYetMade), 1);
    EXPECT_TRUE(user.notices.empty());
    EXPECT_TRUE(user.questions.empty());
    EXPECT_FALSE(std::filesystem::exists(notYetMade));
}

TEST_F(RootCertificateTest, InstallsAfterNoticeAndConfirmationSoTheServerVerifies) {
    ScriptServer server(ca.server());
    server.setHandler([](const Request&) { return Reply::make(200, "ok"); });
    // The client first refuses the server's certificate, so the CURLE_OK further down shows it was
    // the import that made verification pass.
    EXPECT_EQ(clientGet(server.url("update_info.php")), CURLE_PEER_FAILED_VERIFICATION);

    bool fileBeforeNotice = true;
    // Captures whether the file exists while the notice is shown. The expected false means the
    // file is written only after the notice.
    whileNoticeShown = [&] { fileBeforeNotice = std::filesystem::exists(certificateFile()); };
    std::string fileWhileAsked;
    user.whileAsked = [&] { fileWhileAsked = readFile(certificateFile()); };
    const std::string programFolder = programs.file("made by the step");
    // Pointing folder at the new folder makes certificateFile name the file inside it.
    folder = programFolder;

    EXPECT_EQ(install(programFolder), 1);

    // 尊敬的用户您好： ... then the signature line.
    const std::string notice = Vexa::platform::toGbk(
                                   "尊敬的用户您好：\r\n"
                                   "    为保证软件的安全性， 安装过程将使用SSL通信并预装\r\n"
                                   "我公司数字证书来保证程序来源的安全。点击确定按钮将会\r\n"
                                   "弹出数字证书安装的确认界面， 请您选择安装。如有疑问，\r\n"
                                   "请您记下证书指纹与我司客服人员确认。\r\n"
                                   "\r\n") +
                               std::string(24, ' ') + Vexa::platform::toGbk(VEXA_MAKER_NAME_TEXT);
    // Exactly one notice: the GBK text followed by 24 blanks and the maker's name.
    EXPECT_EQ(user.notices, std::vector<std::string>{notice});
    EXPECT_FALSE(fileBeforeNotice);
    ASSERT_EQ(user.questions.size(), 1u);
    EXPECT_EQ(user.questions[0].first, maker.expectedSubject);
    // The question carries the maker's expected subject and the CA's own thumbprint.
    EXPECT_EQ(user.questions[0].second, makerThumbprint());
    // Text mode: CR LF reached the disk as CR CR LF; the zero byte came along.
    EXPECT_EQ(fileWhileAsked, "-----BEGIN CERTIFICATE-----\r\r\n" + base64Body(ca.caCertPem()) +
                                  "\r\r\n-----END CERTIFICATE-----" + std::string(1, '\0'));
    // The folder exists after the step but is empty: the file is written only for the user to look
    // at and is then removed.
    EXPECT_EQ(folderNames(programFolder), std::vector<std::string>{});

    EXPECT_EQ(clientGet(server.url("update_info.php")), CURLE_OK);
    // With the certificate now present, a second run returns 1 without another notice or question.
    EXPECT_EQ(install(programFolder), 1);  // now present: nothing asked again
    EXPECT_EQ(user.questions.size(), 1u);
    EXPECT_EQ(user.notices.size(), 1u);
}

TEST_F(RootCertificateTest, RefusalLeavesTheStoreUnchanged) {
    // An unrelated CA makes the store non-empty, so comparing the listings before and after
    // detects any addition or removal.
    TestCa other("Other Root CA");
    trust.install(other.caCertFile());
    const auto before = folderNames(trust.rootFolder());
    user.answer = false;

    // A refusal gives 0 after one notice and one question, and the step still deletes the file it
    // wrote.
    EXPECT_EQ(install(folder), 0);
    EXPECT_EQ(user.notices.size(), 1u);
    EXPECT_EQ(user.questions.size(), 1u);
    EXPECT_EQ(folderNames(trust.rootFolder()), before);
    EXPECT_FALSE(std::filesystem::exists(certificateFile()));
}

// Presence is the certificate itself: another key under the maker's
// subject (or the subject in other letter case) is not the maker's.
TEST_F(RootCertificateTest, OnlyTheMakersOwnCertificateCountsAsPresent) {
    TestCa impostor("Vexa Maker Root CA");  // same subject, another key
    TestCa shouting("VEXA MAKER ROOT CA");
    trust.install(impostor.caCertFile());
    trust.install(shouting.caCertFile());
    auto store = CertificateStore::openUserRoot(user);
    ASSERT_TRUE(store);
    // Neither an impostor with the maker's subject nor one with the subject in capitals counts as
    // the maker, so the result is 0. Asked about the impostor's own certificate, the store gives
    // 1, so presence compares certificates, not subject text.
    EXPECT_EQ(Vexa::isRootCertificatePresent(*store, maker), 0);
    EXPECT_EQ(Vexa::isRootCertificatePresent(*store, makerFrom(impostor, maker.expectedSubject)),
              1);

    // The real one is offered, and after consent it is there.
    EXPECT_EQ(install(folder), 1);
    ASSERT_EQ(user.questions.size(), 1u);
    EXPECT_EQ(user.questions[0].second, makerThumbprint());
}

// Someone else's link at the temporary file's name is never written
// through, and what is imported is the program's own certificate, whatever
// the file holds by then.
TEST_F(RootCertificateTest, TemporaryFileIsNeverFollowedNorTrusted) {
    const std::string victim = programs.write("victim.txt", "precious");
    TestCa impostor("Vexa Maker Root CA");  // the maker's subject, another key
    // The link appears after the notice, at the name the file is about to be written under.
    whileNoticeShown = [&] { std::filesystem::create_symlink(victim, certificateFile()); };
    // Swaps in the impostor's certificate while the question is open, before the import would read
    // any file.
    user.whileAsked = [&] {
        // Too late to matter: the import reads no file.
        std::filesystem::remove(certificateFile());
        writeFile(certificateFile(), impostor.caCertPem());
    };
    EXPECT_EQ(install(folder), 1);
    // The victim keeps its text, so nothing was written through the link.
    EXPECT_EQ(readFile(victim), "precious");
    ASSERT_EQ(user.questions.size(), 1u);
    // The thumbprint asked about is the maker's, never the one in the file.
    EXPECT_EQ(user.questions[0].second, makerThumbprint());  // never the impostor's
    EXPECT_FALSE(std::filesystem::exists(certificateFile()));
}

TEST_F(RootCertificateTest, StoreThatCannotBeOpenedAtFirstIsPassedOver) {
    // A plain file where the store folder belongs makes the store impossible to open. The step
    // then returns 1 without a notice, a question or a file.
    std::filesystem::remove(trust.rootFolder());
    writeFile(trust.rootFolder(), "a file where the store folder belongs");
    EXPECT_EQ(install(folder), 1);
    EXPECT_TRUE(user.notices.empty());
    EXPECT_TRUE(user.questions.empty());
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{});
}

TEST_F(RootCertificateTest, StoreThatCannotBeOpenedForTheFinalSearchGivesMinusOne) {
    // The store vanishes while the question is open, so the search after consent cannot open it.
    // The step returns -1 and still removes the file.
    user.whileAsked = [&] {
        std::filesystem::remove_all(trust.rootFolder());
        writeFile(trust.rootFolder(), "the store is gone");
    };
    EXPECT_EQ(install(folder), -1);
    EXPECT_EQ(user.questions.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(certificateFile()));
}

// The file is only for looking at: a folder where it cannot be written
// (here one that cannot be made; as for an installer started from a
// read-only folder) still imports the certificate.
TEST_F(RootCertificateTest, FolderThatCannotBeWrittenStillImports) {
    // The parent "no parent" does not exist, so the folder cannot be made; the import still
    // succeeds, and the step does not create the parent.
    const std::string deep = programs.file("no parent/app");
    EXPECT_EQ(install(deep), 1);
    EXPECT_EQ(user.notices.size(), 1u);
    EXPECT_EQ(user.questions.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(programs.file("no parent")));
}

TEST_F(RootCertificateTest, ImportAddsTheFirstNewCertificateOnly) {
    TestCa second("Second CA"), third("Third CA");
    trust.install(ca.caCertFile());
    // three.crt holds the already present maker, then two new CAs, in that order.
    const std::string threeCerts =
        programs.write("three.crt", ca.caCertPem() + second.caCertPem() + third.caCertPem());
    struct Case {
        const char* what;
        std::string path;
        int result;
        size_t questions;
    } cases[] = {
        {"missing file", programs.file("missing.crt"), -2, 0},
        {"no certificate", programs.write("junk.crt", "junk"), -2, 0},
        {"already present", ca.caCertFile(), 0, 0},
        {"present, new, new", threeCerts, 1, 1},
    };
    // Each case gets a fresh store handle. A missing file or one with no certificate gives -2, a
    // file whose only certificate is present gives 0, and adding one gives 1. Only the add asks
    // the user.
    for (const Case& c : cases) {
        user.questions.clear();
        EXPECT_EQ(Vexa::importCertificateFile(c.path, CertificateStore::openUserRoot(user)),
                  c.result)
            << c.what;
        EXPECT_EQ(user.questions.size(), c.questions) << c.what;
    }
    auto store = CertificateStore::openUserRoot(user);
    ASSERT_TRUE(store);
    std::vector<std::string> subjects;
    // The store ends with the maker and Second CA but not Third CA, so the import stops after the
    // first new certificate.
    for (const Certificate& c : store->certificates()) subjects.push_back(c.subjectName());
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"CN=Second CA, O=Vexa Tests",
                                                  "CN=Vexa Maker Root CA, O=Vexa Tests"}));
}

// The configured certificate: stored layout, a CA, and its expected subject
// is exactly what the store renders for it.
TEST(MakerCertificate, IsStoredInTheProgramsLayoutWithItsOwnSubject) {
    // The configured certificate must open with the CRLF BEGIN line and close with the CRLF END
    // line plus one zero byte. Only base64 characters may lie between, so the body holds no line
    // breaks.
    const MakerCertificate& maker = Vexa::makerCertificate();
    const std::string begin = "-----BEGIN CERTIFICATE-----\r\n";
    const std::string end = std::string("\r\n-----END CERTIFICATE-----") + '\0';
    ASSERT_GT(maker.pem.size(), begin.size() + end.size());
    EXPECT_EQ(maker.pem.substr(0, begin.size()), begin);
    EXPECT_EQ(maker.pem.substr(maker.pem.size() - end.size()), end);
    const std::string body =
        maker.pem.substr(begin.size(), maker.pem.size() - begin.size() - end.size());
    EXPECT_EQ(
        body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);

    TempDir dir;
    // The stored bytes, read back from a file, must give exactly one certificate. Its rendered
    // subject must equal expectedSubject, and OpenSSL's X509_check_ca must return 1 for it.
    auto file = CertificateStore::openFile(dir.write("maker.crt", maker.pem));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->certificates().size(), 1u);
    const Certificate& certificate = file->certificates()[0];
    EXPECT_EQ(certificate.subjectName(), maker.expectedSubject);
    EXPECT_EQ(X509_check_ca(certificate.get()), 1);
}

// The development CA of the build, installed by the real step, trusts a
// server certificate issued with tools/dev-ca/issue-server-cert.sh.
TEST(MakerCertificate, DevelopmentCaIssuesTheDemoServersCertificate) {
    // Runs only when the build has a development CA folder holding its root key.
    const std::string caDir = VEXA_DEV_CA_DIR;
    if (caDir.empty() || !std::filesystem::exists(caDir + "/root_ca.key"))
        GTEST_SKIP() << "the build carries a configured maker certificate";
    ScopedTrustStore trust;
    TempDir dir;
    RecordingUser user;
    // Uses the four-argument form, which installs the configured maker certificate rather than a
    // test CA.
    EXPECT_EQ(Vexa::installRootCertificate(
                  dir.path(), Vexa::kRootCertFileName, [](const std::string&) {}, user),
              1);
    ASSERT_EQ(user.questions.size(), 1u);

    const std::string script = std::string(VEXA_SOURCE_DIR) + "/tools/dev-ca/issue-server-cert.sh";
    // Single quotes keep each path one shell argument even with blanks. The script's output goes
    // to /dev/null, and it issues server.crt and server.key into dir.
    const std::string command = "'" + script + "' '" + caDir + "' '" + dir.path() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ScriptServer server(CertFiles{dir.file("server.crt"), dir.file("server.key")});
    server.setHandler([](const Request&) { return Reply::make(200, "ok"); });
    // The request succeeds only if the CA installed above trusts the certificate the script just
    // issued.
    EXPECT_EQ(clientGet(server.url("update_check/update_info.php")), CURLE_OK);
}

}  // namespace
