// Patches from older versions, published by vexa-publish and used by the
// engine against real nginx: a point release moves its patches only, and
// every fault of a patch falls back to the whole file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tools/publish/publisher.h"
#include "transfer/error_codes.h"
#include "transfer/gunzip.h"
#include "update/release_index.h"
#include "update/release_signature.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace vexa::test;

namespace {

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

// Version n of a small program: two large files that change by a few
// bytes from version to version, one that never changes.
void writeRelease(const TempDir& release, int n) {
    std::string library = randomBytes(200000, 7);
    library.replace(100000, 8, "version" + std::to_string(n));
    release.write("lib/core.so", library);
    std::string data = randomBytes(120000, 8);
    data.replace(5000, 8, "dataset" + std::to_string(n));
    release.write("data/table.bin", data);
    release.write("same.txt", "unchanged");
}

class DeltaTest : public ::testing::Test {
protected:
    DeltaTest() {
        store.install(ca.caCertFile());
        maker = Vexa::SigningKey::generate();
        keys.write("maker.key", maker->secretPem());
        ::chmod(keys.file("maker.key").c_str(), 0600);
    }

    void publish(int version) {
        writeRelease(release, version);
        VexaPublish::Options o;
        o.releaseDir = release.path();
        o.siteDir = site.path();
        o.version = version;
        o.versionText = std::to_string(version) + ".0";
        o.baseUrl = nginx.baseUrl();
        o.packageDir = "pkg" + std::to_string(version);
        o.signKey = keys.file("maker.key");
        const VexaPublish::Result r = VexaPublish::publish(o);
        ASSERT_TRUE(r.ok) << r.error;
    }
    // An installation of `version` as the copy leaves it: its files and list.
    void install(int version) {
        fs::remove_all(installation.path());
        fs::create_directories(installation.path());
        writeRelease(release, version);
        fs::copy(release.path(), installation.path(), fs::copy_options::recursive);
        fs::copy_file(site.file("pkg" + std::to_string(version) + "/file.lst"),
                      installation.file("file.lst"));
    }
    // One update run as the program makes it; the task's end state.
    int update(Vexa::Updater& u) {
        u.setReleaseKeys({maker->publicKey()});
        int32_t target = 0;
        std::string base, pkg, list;
        EXPECT_EQ(u.checkNewVersion(nginx.url("update_check/update_info.php"), 1, "RNVEXA", 7, "",
                                    target, base, pkg, list),
                  1);
        fs::create_directories(installation.file("tmp"));
        u.setPath(installation.path().c_str(), base.c_str(), pkg.c_str(), list.c_str(),
                  installation.file("tmp").c_str());
        std::atomic<bool> run{true};
        (void)u.executeDownload(&run);
        return u.state;
    }
    // The downloaded files equal the published version's.
    void expectVersion(int version) {
        writeRelease(release, version);
        for (const char* file : {"lib/core.so", "data/table.bin"})
            EXPECT_TRUE(installation.read(std::string("tmp/") + file) == release.read(file))
                << file;
    }
    std::string requests() {
        const std::string log = readFile(nginx.workDir() + "/access.log");
        const size_t seen = seenLog;
        seenLog = log.size();
        return log.substr(seen);
    }

    TestCa ca;
    ScopedTrustStore store;
    TempDir release, site, installation, keys;
    NginxServer nginx{site.path(), ca.server()};
    std::unique_ptr<Vexa::SigningKey> maker;
    size_t seenLog = 0;
};

}  // namespace

TEST_F(DeltaTest, APointReleaseMovesItsPatchesAndBadPatchesFallBackToTheWholeFile) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    publish(1);
    publish(2);
    ASSERT_TRUE(fs::exists(site.file("pkg2/file.lst.patches/from-1/lib/core.so.zst")));
    const fs::path patches = site.file("pkg2/file.lst.patches");
    const fs::path kept = keys.file("patches");
    fs::copy(patches, kept, fs::copy_options::recursive);

    {
        SCOPED_TRACE("patches used");
        install(1);
        Vexa::Updater u;
        requests();
        ASSERT_EQ(update(u), Vexa::Finished);
        expectVersion(2);
        const std::string seen = requests();
        EXPECT_NE(seen.find("/pkg2/file.lst.patches/from-1/lib/core.so.zst"), std::string::npos);
        EXPECT_EQ(seen.find("core.so.gz"), std::string::npos) << seen;
        EXPECT_EQ(u.patchedFiles, 2u);
        EXPECT_LT(u.patchBytes, 2000u);
    }
    {
        // As a kill while a patch was applied leaves it: the patch arrived
        // (its record gone), the output half written.
        SCOPED_TRACE("killed while a patch was applied");
        install(1);
        installation.write("tmp/lib/core.so.vexa-patch",
                           site.read("pkg2/file.lst.patches/from-1/lib/core.so.zst"));
        installation.write("tmp/lib/core.so", "half of the out");
        Vexa::Updater u;
        ASSERT_EQ(update(u), Vexa::Finished);
        expectVersion(2);
        EXPECT_EQ(u.patchedFiles, 2u);
        EXPECT_FALSE(fs::exists(installation.file("tmp/lib/core.so.vexa-patch")));
    }
    {
        SCOPED_TRACE("a file changed locally");
        install(1);
        installation.write("data/table.bin", "edited here");
        Vexa::Updater u;
        requests();
        ASSERT_EQ(update(u), Vexa::Finished);
        expectVersion(2);
        const std::string seen = requests();
        EXPECT_EQ(seen.find("table.bin.zst"), std::string::npos) << seen;
        EXPECT_NE(seen.find("table.bin.gz"), std::string::npos) << seen;
        EXPECT_EQ(u.patchedFiles, 1u);
    }

    const std::string patch = "pkg2/file.lst.patches/from-1/lib/core.so.zst";
    // The slim index, the one this client reads.
    const std::string index = "pkg2/file.lst.patches/from-1.idx";
    const auto stranger = Vexa::SigningKey::generate();
    const std::string list = site.read("pkg2/file.lst");
    struct Case {
        const char* name;
        std::function<void()> spoil;
        unsigned patched;  // files rebuilt from patches
    } cases[] = {
        {"a damaged patch",
         [&] { site.write(patch, std::string(fs::file_size(site.file(patch)), 'Z')); }, 1},
        {"a patch cut short", [&] { site.write(patch, site.read(patch).substr(0, 30)); }, 1},
        {"a patch larger than its index says",
         [&] { site.write(patch, site.read(patch) + std::string(5000, 'x')); }, 1},
        {"the index unsigned", [&] { fs::remove(site.file(index + ".minisig")); }, 0},
        {"the index signed by another key",
         [&] {
             site.write(index + ".minisig",
                        stranger->sign(site.read(index),
                                       Vexa::patchStatementText(1, 2, Vexa::sha256Hex(list))));
         },
         0},
        {"the index signed for another release",
         [&] {
             site.write(index + ".minisig",
                        maker->sign(site.read(index),
                                    Vexa::patchStatementText(1, 2, Vexa::sha256Hex("other"))));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(patches);
        fs::copy(kept, patches, fs::copy_options::recursive);
        c.spoil();
        install(1);
        Vexa::Updater u;
        requests();
        ASSERT_EQ(update(u), Vexa::Finished);
        expectVersion(2);
        EXPECT_EQ(u.patchedFiles, c.patched);
        // The whole file instead, when a patch was refused or failed.
        EXPECT_NE(requests().find("core.so.gz"), std::string::npos);
    }
}

// An installation two versions behind uses the patches made from its own
// version.
TEST_F(DeltaTest, AnInstallationTwoVersionsBehindUsesThePatchesFromItsVersion) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    publish(1);
    publish(2);
    publish(3);
    install(1);
    Vexa::Updater u;
    requests();
    ASSERT_EQ(update(u), Vexa::Finished);
    expectVersion(3);
    const std::string seen = requests();
    EXPECT_NE(seen.find("/pkg3/file.lst.patches/from-1/lib/core.so.zst"), std::string::npos)
        << seen;
    EXPECT_EQ(u.patchedFiles, 2u);
}

// The list, the SHA-256 index and the slim patch index travel packed, each
// judged by its unpacked bytes; a site published before the packed forms
// (or a client that knows only the plain ones) still updates with patches.
TEST_F(DeltaTest, MetadataTravelsPackedAndIsJudgedUnpacked) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    publish(1);
    publish(2);
    const std::vector<std::string> packed = {"pkg2/file.lst", "pkg2/file.lst.sha256",
                                             "pkg2/file.lst.patches/from-1.idx"};
    const std::string scratch = keys.file("scratch");
    {
        SCOPED_TRACE("packed");
        install(1);
        Vexa::Updater u;
        requests();
        ASSERT_EQ(update(u), Vexa::Finished);
        expectVersion(2);
        EXPECT_EQ(u.patchedFiles, 2u);
        const std::string seen = requests();
        for (const std::string& file : packed) {
            EXPECT_NE(seen.find("GET /" + file + ".gz "), std::string::npos) << seen;
            EXPECT_EQ(seen.find("GET /" + file + " "), std::string::npos) << seen;
        }
        // The full patch index is left to clients that know only it.
        EXPECT_EQ(seen.find("from-1.txt"), std::string::npos) << seen;
    }
    // A .gz whose content is not the signed bytes: the release is refused
    // (the list, the index) or its patches are not used (the patch index).
    for (size_t k = 0; k < packed.size(); ++k) {
        SCOPED_TRACE(packed[k] + ".gz changed");
        const std::string original = site.read(packed[k] + ".gz");
        const std::string changed = scratch + ".txt";
        writeFile(changed, site.read(packed[k]) + "patch " + std::string(32, '0') + " 9 x\n");
        ASSERT_TRUE(Vexa::gzipFile(changed, site.file(packed[k] + ".gz")));
        install(1);
        Vexa::Updater u;
        if (k < 2) {
            u.setReleaseKeys({maker->publicKey()});
            int32_t target = 0;
            std::string base, pkg, list;
            EXPECT_EQ(u.checkNewVersion(nginx.url("update_check/update_info.php"), 1, "RNVEXA", 7,
                                        "", target, base, pkg, list),
                      1);
            EXPECT_EQ(u.checkRelease(base, list, installation.path()), Vexa::kErrorReleaseRefused);
        } else {
            ASSERT_EQ(update(u), Vexa::Finished);
            expectVersion(2);
            EXPECT_EQ(u.patchedFiles, 0u);
        }
        site.write(packed[k] + ".gz", original);
    }
    {
        SCOPED_TRACE("a site without packed metadata");
        for (const std::string& file : packed) fs::remove(site.file(file + ".gz"));
        install(1);
        Vexa::Updater u;
        requests();
        ASSERT_EQ(update(u), Vexa::Finished);
        expectVersion(2);
        EXPECT_EQ(u.patchedFiles, 2u);
        const std::string seen = requests();
        EXPECT_NE(seen.find("GET /pkg2/file.lst.patches/from-1.txt "), std::string::npos) << seen;
    }
}
