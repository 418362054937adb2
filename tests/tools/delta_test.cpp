// Patches from older versions, published by vexa-publish and used by the
// engine against real nginx: a point release moves its patches only, and
// every fault of a patch falls back to the whole file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>

#include <zlib.h>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tools/publish/publisher.h"
#include "transfer/error_codes.h"
#include "transfer/gunzip.h"
#include "transfer/zstd_patch.h"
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

// Text like a changelog's, long enough that GNU gzip's deflate and zlib's
// choose their blocks differently; version n changes a few lines.
std::string document(unsigned seed, int n) {
    std::mt19937 random(seed);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3000; ++i) {
        std::string word(2 + random() % 8, 'a');
        for (char& c : word) c = char('a' + random() % 16);
        vocabulary.push_back(word);
    }
    std::string text;
    for (int i = n; i > 0; --i) text += "release " + std::to_string(i) + ": a fix\n";
    for (int i = 0; i < 40000; ++i) {
        text += vocabulary[random() % vocabulary.size()];
        text += i % 12 == 11 ? '\n' : ' ';
        if (i % 9000 == 4000) text += std::string(size_t(n), '*') + "\n";
    }
    return text;
}

// gzip as zlib writes it at level 9: what the client's rebuild reproduces.
std::string zlibGzip(const std::string& content) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&s, uLong(content.size())), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    s.avail_in = uInt(content.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    (void)deflateEnd(&s);
    return out;
}

// Version n of a program with packed documents: a changelog packed by
// zlib, a manual packed by GNU gzip (which zlib does not reproduce).
void writeDocumentedRelease(const TempDir& release, int n) {
    release.write("doc/changelog.gz", zlibGzip(document(1, n)));
    release.write("doc/manual", document(2, n));
    ASSERT_EQ(std::system(("gzip -9n -f '" + release.file("doc/manual") + "'").c_str()), 0);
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
        writer(release, version);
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
        writer(release, version);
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
    void (*writer)(const TempDir&, int) = writeRelease;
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

// A changed .gz file that zlib's deflate reproduces moves a patch of its
// decompressed contents; one packed by another compressor gets a patch of
// its bytes; a rebuild that differs on the client fetches the whole file.
TEST_F(DeltaTest, PackedDocumentsArePatchedBetweenTheirContentsWhereTheRebuildIsExact) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    writer = writeDocumentedRelease;
    publish(1);
    publish(2);
    // The slim index, the one this client reads; the full one says the same.
    const std::string index = "pkg2/file.lst.patches/from-1.idx";
    const std::string text = site.read(index);
    const auto entry = [&](const std::string& path) {
        const size_t end = text.find(" " + path + "\n");
        if (end == std::string::npos) return std::string();
        const size_t start = text.rfind('\n', end) + 1;
        return text.substr(start, end - start);
    };
    EXPECT_NE(entry("doc/changelog.gz").find(" gunzip="), std::string::npos) << text;
    // Refused for a rebuild: the manual's patch, if any, is between its
    // packed bytes.
    EXPECT_EQ(entry("doc/manual.gz").find("gunzip="), std::string::npos) << text;

    const std::string patch = "pkg2/file.lst.patches/from-1/doc/changelog.gz.zst";
    TempDir scratch;
    ASSERT_TRUE(Vexa::makeZstdPatch(site.file("pkg1/doc/changelog.gz"),
                                    site.file("pkg2/doc/changelog.gz"), scratch.file("packed")));
    const auto packedPatch = fs::file_size(scratch.file("packed"));
    EXPECT_LT(fs::file_size(site.file(patch)) * 10, packedPatch) << packedPatch;

    unsigned patched = 0;
    const auto expectVersion2 = [&] {
        for (const char* file : {"doc/changelog.gz", "doc/manual.gz"})
            EXPECT_TRUE(installation.read(std::string("tmp/") + file) ==
                        site.read(std::string("pkg2/") + file))
                << file;
    };
    {
        SCOPED_TRACE("the contents patch applied");
        install(1);
        Vexa::Updater u;
        requests();
        ASSERT_EQ(update(u), Vexa::Finished);
        expectVersion2();
        const std::string seen = requests();
        EXPECT_NE(seen.find("/" + patch), std::string::npos) << seen;
        EXPECT_EQ(seen.find("changelog.gz.gz"), std::string::npos) << seen;
        patched = u.patchedFiles;
        EXPECT_GE(patched, 1u);
        EXPECT_FALSE(fs::exists(installation.file("tmp/doc/changelog.gz.old.vexa-contents")));
        EXPECT_FALSE(fs::exists(installation.file("tmp/doc/changelog.gz.new.vexa-contents")));
    }
    {
        // As a client whose deflate differed would rebuild it: another header.
        SCOPED_TRACE("a rebuild that differs");
        std::string changed = text;
        const size_t field = changed.find(" gunzip=");
        const size_t os = changed.rfind(',', changed.find(' ', field + 1));
        changed.replace(os, 2, ",7");
        ASSERT_NE(changed, text);
        site.write(index, changed);
        site.write(index + ".minisig",
                   maker->sign(changed, Vexa::patchStatementText(
                                            1, 2, Vexa::sha256Hex(site.read("pkg2/file.lst")))));
        ASSERT_TRUE(Vexa::gzipFile(site.file(index), site.file(index + ".gz")));
        install(1);
        Vexa::Updater u;
        requests();
        ASSERT_EQ(update(u), Vexa::Finished);
        expectVersion2();
        const std::string seen = requests();
        EXPECT_NE(seen.find("/" + patch), std::string::npos) << seen;
        EXPECT_NE(seen.find("/pkg2/doc/changelog.gz.gz"), std::string::npos) << seen;
        EXPECT_EQ(u.patchedFiles, patched - 1);
    }
}
