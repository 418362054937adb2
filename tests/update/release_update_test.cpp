// Signed releases against a real HTTPS server: every attack is refused
// before a single package file is fetched, and the good paths install.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>

#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tests/update/package_fixture.h"
#include "transfer/error_codes.h"
#include "update/release_check.h"
#include "update/release_index.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace Vexa;
using namespace vexa::test;
using VexaTest::Package;
using VexaTest::signedListSignature;

namespace {

// Three independent keys per fixture. Only maker is built into the client, stranger is never
// trusted, and next is trusted only through a key statement that maker signs.
struct Keys {
    std::unique_ptr<SigningKey> maker = SigningKey::generate();
    std::unique_ptr<SigningKey> stranger = SigningKey::generate();
    std::unique_ptr<SigningKey> next = SigningKey::generate();
};

// One server: a package of version `version` signed by `signer`, an answer
// offering `offered`, and whatever a case changes afterwards.
struct Site {
    // The server serves the package's site folder, so every later write to package.site is seen by
    // the next request.
    Site(const TestCa& ca, int32_t version)
        : package("pkg", version), server(ca.server(), package.site.path()) {}
    // Writes the version answer as CRLF key lines. Cases call it again after the default call to
    // point the base or list elsewhere, and the last write before update() is what the client
    // reads.
    void answer(int32_t offered, const std::string& base, const std::string& list) {
        package.site.write("update_check/update_info.php",
                           "TargetVersion=" + std::to_string(offered) + "\r\nBaseURL=" + base +
                               "\r\nPackageDir=pkg\r\nFileListURL=" + list + "\r\n");
    }
    // Replaces the list's detached signature. validFor is in seconds, so -1 makes a statement that
    // has already expired.
    void sign(const SigningKey& key, int32_t version, int64_t validFor = 86400) {
        package.site.write("pkg/file.lst.minisig",
                           signedListSignature(package.list, version, key, validFor));
    }
    // Signed with a SHA-256 index naming the package's files (as published),
    // changed by `edit` before it is written.
    void signIndexed(const SigningKey& key, int32_t version,
                     const std::function<void(ReleaseIndex&)>& edit = {},
                     const std::string& served = "as signed") {
        // The default index names a.txt with the hash of "payload" and length 7, which is what
        // both tests publish.
        ReleaseIndex index;
        index.version = version;
        index.files["a.txt"] = {sha256Hex("payload"), 7};
        // ZOVovED.exe enters the index only when the published list names it, so the index matches
        // the list in both test bodies.
        if (package.list.find(",ZOVovED.exe") != std::string::npos)
            index.files["ZOVovED.exe"] = {sha256Hex("#!/bin/sh\n"), 10};
        // The edit runs after the default entries and before the text is made, so whatever it
        // changes is still signed.
        if (edit) edit(index);
        const std::string text = releaseIndexText(index);
        package.site.write("pkg/file.lst.minisig",
                           signedListSignature(package.list, version, key, 86400, text));
        // The signed text is served beside the list by default. "none" deletes that file, and any
        // other string is served in its place, so the served index differs from the signed one.
        if (served == "as signed")
            package.site.write("pkg/file.lst.sha256", text);
        else if (served == "none")
            fs::remove(package.site.file("pkg/file.lst.sha256"));
        else
            package.site.write("pkg/file.lst.sha256", served);
    }
    // The statement is signed by signer with "vexa-keys" as the second argument and served as
    // keys.txt with its signature beside it.
    void keyStatement(const SigningKey& signer, const KeyStatement& statement) {
        const std::string text = keyStatementText(statement);
        package.site.write("keys.txt", text);
        package.site.write("keys.txt.minisig", signer.sign(text, "vexa-keys"));
    }
    // Declared before server because the server's constructor reads package.site.path(), and
    // members are built in declaration order.
    Package package;
    ScriptServer server;
};

// The version check, then the download task, as the program runs them.
struct Outcome {
    int check = 0;
    // Stays -1 when the check fails, since the task never runs then.
    int task = -1;
};

// Mirrors the program's order: the version check runs first and a negative result ends the call
// with task left at -1. Otherwise the base, package folder and list URL the check returned go into
// setPath, and the download runs into install/tmp with a run flag that is never cleared.
Outcome update(Site& site, const std::string& install, int32_t installed,
               const std::vector<ReleaseKey>& keys) {
    // A fresh Updater per call keeps keys, paths and state from leaking between cases.
    Updater u;
    u.setReleaseKeys(keys);
    int32_t target = 0;
    std::string base, pkg, list;
    Outcome o;
    o.check = u.checkNewVersion(site.server.url("update_check/update_info.php"), installed,
                                "RNVEXA", 7, "", target, base, pkg, list);
    if (o.check < 0) return o;
    // The download folder must exist before setPath names it and the task writes into it.
    fs::create_directories(install + "/tmp");
    u.setPath(install.c_str(), base.c_str(), pkg.c_str(), list.c_str(), (install + "/tmp").c_str());
    std::atomic<bool> run{true};
    o.task = u.executeDownload(&run);
    return o;
}

// A request counts as a package file when its path starts with /pkg/ and does not contain
// /file.lst. For example, /pkg/file.lst.sha256 is allowed, but /pkg/a.txt counts as fetched.
bool fetchedAnyPackageFile(const ScriptServer& server) {
    for (const Request& r : server.requests())
        if (r.path().rfind("/pkg/", 0) == 0 && r.path().find("/file.lst") == std::string::npos)
            return true;
    return false;
}

class SignedRelease : public ::testing::Test {
protected:
    // Runs after ca and store are built, so the server certificates ca issues verify for the
    // client.
    SignedRelease() { store.install(ca.caCertFile()); }

    TestCa ca;
    ScopedTrustStore store;
    Keys keys;
    // Declared after keys so that maker exists when this list is initialised.
    const std::vector<ReleaseKey> builtIn = {keys.maker->publicKey()};
};

}  // namespace

TEST_F(SignedRelease, AttacksAreRefusedBeforeAnythingIsFetched) {
    struct Case {
        const char* name;
        int32_t packageVersion;
        int32_t installed;
        std::function<void(Site&, const std::string& install)> setUp;
        // Defaults to kErrorReleaseRefused, and only the expiry case names another code.
        int check;  // expected version check result; when >= 0 the task ends with `task`
        int task = kErrorReleaseRefused;
    };
    const Case cases[] = {
        {"list changed after signing", 2, 1,
         [&](Site& s, const std::string&) {
             // The signature covers the original list, and a line is appended afterwards, so the
             // served list no longer matches what was signed.
             s.sign(*keys.maker, 2);
             s.package.site.write("pkg/file.lst",
                                  s.package.list + "0cc175b9c0f1b6a831c399e269772661,1,evil\n");
         },
         1},
        {"signed by a key not built in", 2, 1,
         [&](Site& s, const std::string&) { s.sign(*keys.stranger, 2); }, 1},
        {"version-1 list offered as version 9", 1, 1,
         [&](Site& s, const std::string&) {
             // The list is signed as version 1 while the answer offers 9. The check passes because
             // 9 is above the installed 1, but the task compares against the signed version.
             s.sign(*keys.maker, 1);
             s.answer(9, s.server.baseUrl(), s.server.url("pkg/file.lst"));
         },
         1},
        {"older than the version accepted before (takeover asks for 0)", 2, 0,
         [&](Site& s, const std::string& install) {
             // Installed 0 makes the check offer 2, while the record in the install folder holds
             // 3. The folder is created first because the record lives there before any install.
             s.sign(*keys.maker, 2);
             ReleaseRecord r;
             r.acceptedVersion = 3;
             fs::create_directories(install);
             writeReleaseRecord(install + "/" + kReleaseRecordName, r);
         },
         1},
        {"expired statement", 2, 1,
         [&](Site& s, const std::string&) { s.sign(*keys.maker, 2, -1); }, 1, kErrorReleaseExpired},
        {"statement for another list", 2, 1,
         [&](Site& s, const std::string&) {
             // The statement covers the list plus a trailing newline, so it names other bytes than
             // those served.
             s.package.site.write("pkg/file.lst.minisig",
                                  signedListSignature(s.package.list + "\n", 2, *keys.maker));
         },
         1},
        {"http base URL", 2, 1,
         [&](Site& s, const std::string&) {
             s.sign(*keys.maker, 2);
             // The check itself returns -18 for a non-https base, so the task never starts.
             s.answer(2, "http://127.0.0.1:1/", s.server.url("pkg/file.lst"));
         },
         -18},
        {"http list URL", 2, 1,
         [&](Site& s, const std::string&) {
             s.sign(*keys.maker, 2);
             s.answer(2, s.server.baseUrl(), "http://127.0.0.1:1/pkg/file.lst");
         },
         -18},
        {"local path as list URL", 2, 1,
         [&](Site& s, const std::string&) {
             // No signature is written here, because the check refuses the non-URL list before any
             // signature matters.
             s.answer(2, s.server.baseUrl(), "/proc/self/environ");
         },
         -18},
        {"SHA-256 index other than the one signed", 2, 1,
         [&](Site& s, const std::string&) {
             // The served index names a.txt with another hash than the signed one.
             s.signIndexed(*keys.maker, 2, {},
                           "vexa-index version=2\nfile " + sha256Hex("evil") + " 7 a.txt\n");
         },
         1},
        {"SHA-256 index named but not served", 2, 1,
         [&](Site& s, const std::string&) { s.signIndexed(*keys.maker, 2, {}, "none"); }, 1},
        {"SHA-256 index without a listed file", 2, 1,
         [&](Site& s, const std::string&) {
             s.signIndexed(*keys.maker, 2, [](ReleaseIndex& i) { i.files.clear(); });
         },
         1},
        {"SHA-256 index of another version", 2, 1,
         [&](Site& s, const std::string&) {
             s.signIndexed(*keys.maker, 2, [](ReleaseIndex& i) { i.version = 1; });
         },
         1},
        {"revoked key", 2, 1,
         [&](Site& s, const std::string&) {
             // Maker's statement lists next as trusted and also revokes next's id, and the case
             // expects the release to be refused.
             s.sign(*keys.next, 2);
             KeyStatement k;
             k.serial = 4;
             k.trusted = {keys.next->publicKey()};
             k.revoked = {keys.next->publicKey().id};
             s.keyStatement(*keys.maker, k);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(ca, c.packageVersion);
        // Both files are published in every case, and the default answer follows so that setUp can
        // override it.
        site.package.publish({{"a.txt", "payload"}, {"ZOVovED.exe", "#!/bin/sh\n"}});
        site.answer(c.packageVersion, site.server.baseUrl(), site.server.url("pkg/file.lst"));
        TempDir install;
        const std::string dir = install.file("app");
        c.setUp(site, dir);
        const Outcome o = update(site, dir, c.installed, builtIn);
        EXPECT_EQ(o.check, c.check);
        // The task result is only compared when the check did not end update() early.
        if (c.check >= 0) {
            EXPECT_EQ(o.task, c.task);
        }
        EXPECT_FALSE(fetchedAnyPackageFile(site.server));
        EXPECT_FALSE(fs::exists(dir + "/a.txt"));
        EXPECT_FALSE(fs::exists(dir + "/tmp/a.txt"));
        // The download folder keeps no refused list and no package file.
        EXPECT_FALSE(fs::exists(dir + "/tmp/file.lst"));  // the refused list is not kept
    }
}

TEST_F(SignedRelease, SignedRotatedAndUnsignedReleasesInstall) {
    struct Case {
        const char* name;
        std::function<void(Site&)> setUp;
        std::vector<ReleaseKey> clientKeys;
    };
    const Case cases[] = {
        {"signed by the built-in key", [&](Site& s) { s.sign(*keys.maker, 2); }, builtIn},
        {"signed by a key the built-in key endorsed",
         [&](Site& s) {
             // Next signs the list, and maker endorses next with serial 1 and an expiry one day
             // ahead.
             s.sign(*keys.next, 2);
             KeyStatement k;
             k.serial = 1;
             k.expires = int64_t(std::time(nullptr)) + 86400;
             k.trusted = {keys.next->publicKey()};
             s.keyStatement(*keys.maker, k);
         },
         builtIn},
        {"signed with a SHA-256 index", [&](Site& s) { s.signIndexed(*keys.maker, 2); }, builtIn},
        {"unsigned site, build without keys",
         [&](Site& s) { fs::remove(s.package.site.file("pkg/file.lst.minisig")); },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(ca, 2);
        site.package.publish({{"a.txt", "payload"}});
        site.answer(2, site.server.baseUrl(), site.server.url("pkg/file.lst"));
        c.setUp(site);
        TempDir install;
        const std::string dir = install.file("app");
        const Outcome o = update(site, dir, 1, c.clientKeys);
        EXPECT_EQ(o.check, 1);
        EXPECT_EQ(o.task, 0);
        // Files land in the download folder, not in the install folder.
        EXPECT_EQ(readFile(dir + "/tmp/a.txt"), "payload");
        // The accepted version is recorded, so an older one is refused later.
        EXPECT_EQ(readReleaseRecord(dir + "/" + kReleaseRecordName).acceptedVersion,
                  c.clientKeys.empty() ? 0 : 2);
    }
}

TEST_F(SignedRelease, FilesThatDifferFromTheIndexAreNotKept) {
    // The list's MD5 matches what the server sends; only the signed index
    // knows the maker's bytes (as after an MD5 collision).
    Site site(ca, 2);
    site.package.publish({{"a.txt", "payload"}});
    site.answer(2, site.server.baseUrl(), site.server.url("pkg/file.lst"));
    // The served a.txt still holds "payload", so its list MD5 matches, while the signed index
    // expects the hash of "PAYLOAD". Only the SHA-256 comparison can fail, and the task returns
    // kErrorInvalidFile.
    site.signIndexed(*keys.maker, 2,
                     [](ReleaseIndex& i) { i.files["a.txt"].sha256 = sha256Hex("PAYLOAD"); });
    TempDir install;
    const std::string dir = install.file("app");
    const Outcome o = update(site, dir, 1, builtIn);
    EXPECT_EQ(o.check, 1);
    EXPECT_EQ(o.task, kErrorInvalidFile);
    EXPECT_FALSE(fs::exists(dir + "/tmp/a.txt"));
}
