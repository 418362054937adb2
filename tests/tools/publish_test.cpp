/*
 * Tests vexa-publish by publishing small releases into a site folder, either through
 * VexaPublish::publish or by running the built binary, and then checking both the tree it writes
 * and what a Vexa::Updater gets from that tree over HTTPS. The fixture installs the test CA in the
 * per-user trust store that ScopedTrustStore sets up, so the engine accepts nginx or the scripted
 * server. snapshot and differences compare folders by relative path and bytes. This lets a test
 * assert that an update reproduced the release exactly, or that a refused publish left the site as
 * it was. The command-line tests run the binary with std::system and judge its exit status and
 * printed output.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tools/publish/publisher.h"
#include "update/release_check.h"
#include "update/release_index.h"
#include "update/release_signature.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace vexa::test;
using VexaPublish::Options;

namespace {

// Path -> bytes ("<DIR>" for folders) of everything below a folder.
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::vector<std::string>& skip = {}) {
    // Returns an empty map when root is missing, so a missing tree compares equal to an empty one.
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        // Each skip entry must equal the whole relative path with '/' separators: "file.lst" hides
        // only the top-level list, not "pkg1/file.lst".
        if (std::find(skip.begin(), skip.end(), rel) != skip.end()) continue;
        // Folders get the "<DIR>" marker so that empty folders such as "plugins" still take part
        // in the comparison.
        tree[rel] = e.is_directory() ? "<DIR>" : readFile(e.path().string());
    }
    return tree;
}

// The paths that differ between two snapshots; empty when they are equal.
std::string differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
    std::string out;
    // The first pass reports paths missing from b or whose bytes differ. Both maps are ordered, so
    // the output lists paths in sorted order.
    for (const auto& [path, bytes] : a) {
        auto it = b.find(path);
        if (it == b.end())
            out += "only left: " + path + "\n";
        else if (it->second != bytes)
            out += "differs: " + path + "\n";
    }
    // The second pass adds the paths that only b holds. Paths present in both were already judged
    // in the first loop.
    for (const auto& [path, bytes] : b)
        if (!a.count(path)) out += "only right: " + path + "\n";
    return out;
}

// Builds five files and five folders: data, data/deep, data/deep/nested, docs and plugins. The
// files cover an empty file, a name with a space and non-ASCII bytes, and an executable script.
// table.bin depends only on the variant's length: "one" and "two" both have three letters, so the
// file is 100000 'd' bytes in both versions.
void makeRelease(const TempDir& release, const std::string& variant) {
    release.write("KX.exe", "#!/bin/sh\necho updater " + variant + "\n");
    release.write("data/prices.csv", "date,price\n2026-12-01,10.5\n" + variant);
    release.write("data/deep/nested/table.bin", std::string(100000, char('a' + variant.size())));
    release.write("docs/readme 说明.txt", "read me " + variant);
    release.write("empty.dat", "");
    // An empty folder, which can only reach a client as a folder line in the list.
    release.makeDir("plugins");
    ::chmod(release.file("KX.exe").c_str(), 0755);
}

class PublishTest : public ::testing::Test {
protected:
    // ca and store are both constructed before this body runs, so the CA file exists and the store
    // folder is ready for it.
    PublishTest() { store.install(ca.caCertFile()); }

    // The https base URL passes the check that refuses plain http (see the "plain http" case).
    // Tests that actually serve the tree replace it with their server's URL.
    Options options(int version, const std::string& package) {
        Options o;
        o.releaseDir = release.path();
        o.siteDir = site.path();
        o.version = version;
        o.versionText = "v" + std::to_string(version);
        o.baseUrl = "https://127.0.0.1:1/";
        o.packageDir = package;
        return o;
    }
    // Brings `folder` up to the published version with the engine.
    int update(const std::string& folder, const std::string& base, const std::string& package,
               const std::string& listUrl) {
        // startDownload returns while the task still runs (the republish test polls during it), so
        // waitForTask must come before state is read.
        Vexa::Updater u;
        u.setPath(folder.c_str(), base.c_str(), package.c_str(), listUrl.c_str(), nullptr);
        EXPECT_EQ(u.startDownload(), 0);
        u.waitForTask();
        return u.state;
    }

    TestCa ca;
    ScopedTrustStore store;
    TempDir release, site, install, keys;
};

}  // namespace

TEST_F(PublishTest, RoundTripThroughNginxGivesTheReleaseByteForByte) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    makeRelease(release, "one");
    NginxServer nginx(site.path(), ca.server());
    // Bytes that do not shrink, as an already compressed file, and a text
    // that does.
    std::string noise(30000, '\0');
    uint32_t seed = 7;
    // A linear congruential step whose top byte fills each position, giving bytes that compression
    // cannot shrink.
    for (char& c : noise) c = char((seed = seed * 1103515245u + 12345u) >> 24);
    release.write("data/photo.jpg", noise);
    release.write("data/log.txt", std::string(20000, 'x') + "end");
    Options o = options(1, "pkg1");
    o.baseUrl = nginx.baseUrl();
    // Files matching "*.bin" are published unpacked; the check below confirms that table.bin gets
    // no .gz.
    o.plainOnly = {"*.bin"};
    const auto result = VexaPublish::publish(o);
    ASSERT_TRUE(result.ok) << result.error;
    // Five files from makeRelease plus photo.jpg and log.txt make 7. The five folders are data,
    // data/deep, data/deep/nested, docs and plugins.
    EXPECT_EQ(result.files, 7);
    EXPECT_EQ(result.folders, 5);

    EXPECT_FALSE(fs::exists(site.file("pkg1/data/deep/nested/table.bin.gz")));
    // Every file but the plain-only ones packed, whether that shrinks it or
    // not: clients ask for the .gz of every file the list names.
    EXPECT_TRUE(fs::exists(site.file("pkg1/data/log.txt.gz")));
    EXPECT_TRUE(fs::exists(site.file("pkg1/data/photo.jpg.gz")));
    EXPECT_TRUE(fs::exists(site.file("pkg1/data/prices.csv.gz")));
    // The list also packed, for the clients that ask for it so.
    EXPECT_TRUE(fs::exists(site.file("pkg1/file.lst.gz")));
    // The version answer is four CRLF-terminated lines. FileListURL is the base URL followed by
    // the package folder and "/file.lst".
    EXPECT_EQ(site.read("update_check/update_info.php"),
              "TargetVersion=1\r\nBaseURL=" + nginx.baseUrl() +
                  "\r\nPackageDir=pkg1\r\nFileListURL=" + nginx.baseUrl() + "pkg1/file.lst\r\n");
    const std::string list = site.read("pkg1/file.lst");
    // rfind with a start position of 0 can only match at the beginning, so this is a starts-with
    // check on the list header.
    EXPECT_EQ(list.rfind("version=1\nversion_str=v1\nMD5,Size,Path\n", 0), 0u);
    // A folder's line must come before the lines of the files inside it.
    EXPECT_LT(list.find("<DIR>,0,data\n"), list.find(",data/prices.csv\n"));
    EXPECT_LT(list.find("<DIR>,0,data/deep/nested\n"), list.find(",data/deep/nested/table.bin\n"));

    // The version answer leads the engine to the list; the list to the files.
    Vexa::Updater checker;
    int32_t target = 0;
    std::string base, pkg, listUrl;
    // A current version of 0 is below the published 1, so the answer is 1 and base, pkg and
    // listUrl are filled for the update below.
    ASSERT_EQ(checker.checkNewVersion(nginx.url("update_check/update_info.php"), 0, "RNVEXA", 7, "",
                                      target, base, pkg, listUrl),
              1);
    ASSERT_EQ(update(install.path(), base, pkg, listUrl), Vexa::Finished);
    // The installation also keeps the downloaded file.lst, which the release folder lacks, so the
    // list is skipped on that side only.
    EXPECT_EQ(differences(snapshot(install.path(), {"file.lst"}), snapshot(release.path())), "");
    // The 0755 mode set on KX.exe must survive publishing and download.
    EXPECT_TRUE((fs::status(install.file("KX.exe")).permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    const std::string log = readFile(nginx.workDir() + "/access.log");
    // The engine asks for the packed list and never the plain one. photo.jpg is also fetched as
    // .gz, even though packing did not shrink it.
    EXPECT_NE(log.find("GET /pkg1/file.lst.gz "), std::string::npos) << log;
    EXPECT_EQ(log.find("GET /pkg1/file.lst "), std::string::npos) << log;
    EXPECT_NE(log.find("GET /pkg1/data/photo.jpg.gz "), std::string::npos) << log;

    // Version 2 with changes: only what changed travels.
    makeRelease(release, "two");
    release.write("data/added.txt", "new in two");
    Options o2 = options(2, "pkg2");
    o2.baseUrl = nginx.baseUrl();
    ASSERT_TRUE(VexaPublish::publish(o2).ok);
    EXPECT_EQ(VexaPublish::publishedVersion(site.path()), 2);
    // Here the base, package and list URL are given directly instead of coming from a version
    // answer.
    ASSERT_EQ(update(install.path(), nginx.baseUrl(), "pkg2", nginx.url("pkg2/file.lst")),
              Vexa::Finished);
    EXPECT_EQ(differences(snapshot(install.path(), {"file.lst"}), snapshot(release.path())), "");
    EXPECT_TRUE(fs::exists(site.file("pkg1/file.lst")));  // the old version stays served
}

TEST_F(PublishTest, RepublishingDoesNotDisturbAClientOfTheOldVersion) {
    makeRelease(release, "one");
    ScriptServer server(ca.server());
    Options o = options(1, "pkg1");
    o.baseUrl = server.baseUrl();
    ASSERT_TRUE(VexaPublish::publish(o).ok);
    // Taken before makeRelease("two") overwrites the release folder; these are the bytes the old
    // client must still end with.
    const auto v1 = snapshot(release.path());
    // The old client is held in the middle of its download until version 2
    // has been published.
    std::atomic<bool> published{false}, held{false};
    // Serves files from the site folder, but stalls the first reply for table.bin given before
    // version 2 is out. That keeps the client in the middle of pkg1 until releaseStalls is called.
    server.setHandler([&](const Request& q) {
        Reply r = server.fileReply(q, site.path());
        if (!published && q.method == "GET" && q.path().find("table.bin") != std::string::npos) {
            held = true;
            r.stallAfter(1000, Reply::kForever);
        }
        return r;
    });
    Vexa::Updater slow;
    slow.setPath(install.path().c_str(), server.baseUrl().c_str(), "pkg1",
                 server.url("pkg1/file.lst").c_str(), nullptr);
    EXPECT_EQ(slow.startDownload(), 0);
    // Waits at most 3000 × 10 ms = 30 s for the handler to report the stall.
    for (int i = 0; i < 3000 && !held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held);
    makeRelease(release, "two");
    Options o2 = options(2, "pkg2");
    o2.baseUrl = server.baseUrl();
    // Publishing pkg2 while pkg1 is being fetched must not touch pkg1's files, or the held client
    // would end with mixed bytes.
    ASSERT_TRUE(VexaPublish::publish(o2).ok);
    published = true;
    server.releaseStalls();
    slow.waitForTask();
    EXPECT_EQ(slow.state, Vexa::Finished);
    // The result is judged against the version-1 snapshot, not the current release folder, which
    // now holds version two.
    EXPECT_EQ(differences(snapshot(install.path(), {"file.lst"}), v1), "");
}

TEST_F(PublishTest, BadInputsLeaveThePublishedTreeUntouched) {
    makeRelease(release, "one");
    ASSERT_TRUE(VexaPublish::publish(options(5, "pkg5")).ok);
    // Every case below must leave this snapshot of the site unchanged.
    const auto before = snapshot(site.path());

    struct Case {
        const char* name;
        std::function<void(Options&)> setup;
        // A substring that must appear in the error text, not the whole message.
        const char* message;
    } cases[] = {
        {"missing release", [](Options& o) { o.releaseDir += "/missing"; },
         "release folder not found"},
        {"version not above", [](Options& o) { o.version = 5; }, "is not above the published 5"},
        {"older version", [](Options& o) { o.version = 4; }, "is not above"},
        {"package exists", [](Options& o) { o.packageDir = "pkg5"; }, "package folder exists"},
        {"comma in a name", [&](Options&) { release.write("data/a,b.txt", "x"); },
         "cannot carry this path"},
        {"line break in a name", [&](Options&) { release.write("data/a\nb.txt", "x"); },
         "cannot carry this path"},
        {"blank at the end of a name", [&](Options&) { release.write("data/trailing.txt ", "x"); },
         "cannot carry this path"},
        {"a link", [&](Options&) { fs::create_symlink("KX.exe", release.file("link")); },
         "not a plain file"},
        // Names the clients would refuse or could not read whole.
        {"escape sequence in a name", [&](Options&) { release.write("data/a\x1b[31m.txt", "x"); },
         "control character"},
        {"a name too long for a list line",
         [&](Options&) {
             // The path is "data/" (5 bytes) plus four 250-byte parts and three slashes, 1008
             // bytes in all, which exceeds the 954-byte limit named in the message.
             release.write("data/" + std::string(250, 'n') + "/" + std::string(250, 'n') + "/" +
                               std::string(250, 'n') + "/" + std::string(250, 'n'),
                           "x");
         },
         "over 954 bytes"},
        {"the updater's own file", [&](Options&) { release.write("x.download_cfg", "x"); }, "own"},
        {"bad package name", [](Options& o) { o.packageDir = "../escape"; }, "one plain name"},
        {"plain http", [](Options& o) { o.baseUrl = "http://h/"; }, "--allow-plain-http"},
        {"secret key others can read",
         [&](Options& o) {
             o.signKey = keys.file("shared.key");
             // Generates shared.key, then mode 0640 lets the group read it, which publish refuses.
             ASSERT_TRUE(VexaPublish::generateKeyPair(keys.file("shared")).ok);
             ::chmod(o.signKey.c_str(), 0640);
         },
         "can be read by others"},
        {"secret key inside the site",
         [&](Options& o) {
             // generateKeyPair writes inside.key and inside.pub into the site itself, which is why
             // the snapshot below skips those two names.
             ASSERT_TRUE(VexaPublish::generateKeyPair(site.file("inside")).ok);
             o.signKey = site.file("inside.key");
         },
         "inside the published tree"},
        {"not a key",
         [&](Options& o) {
             // keys.write returns the path it wrote, which becomes the signing key; mode 0600
             // makes the text, not its permissions, the cause of the refusal.
             o.signKey = keys.write("text.key", "hello");
             ::chmod(o.signKey.c_str(), 0600);
         },
         "not an Ed25519 secret key"},
    };
    for (Case& c : cases) {
        TempDir fresh;
        Options o = options(6, "pkg6");
        // Each case starts from options for version 6 in pkg6, which would be accepted as they
        // are, so the case's setup is the only cause of the failure.
        c.setup(o);
        const auto r = VexaPublish::publish(o);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.name << ": " << r.error;
        EXPECT_EQ(differences(snapshot(site.path(), {"inside.key", "inside.pub"}), before), "")
            << c.name;
        // Undo what the case added to the release.
        for (const char* f : {"data/a,b.txt", "data/a\nb.txt", "data/trailing.txt ", "link",
                              "data/a\x1b[31m.txt", "x.download_cfg"})
            fs::remove(release.file(f));
        fs::remove_all(release.file("data/" + std::string(250, 'n')));
    }
    Options forced = options(5, "pkg5b");
    forced.force = true;
    // With force, version 5 is accepted again under a new package folder, although without it the
    // equal version is refused.
    EXPECT_TRUE(VexaPublish::publish(forced).ok);
}

TEST_F(PublishTest, CommandLineReportsErrorsWithItsExitStatus) {
    const std::string tool = std::string(VEXA_BINARY_DIR) + "/tools/publish/vexa-publish";
    const auto run = [&](const std::string& args) {
        const int status = std::system((tool + " " + args + " >/dev/null 2>&1").c_str());
        // Returns -1 when the tool did not exit normally, for example when it was killed by a
        // signal, so this can never be mistaken for an exit status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    makeRelease(release, "one");
    EXPECT_EQ(run("--help"), 0);
    // Missing options and a version that is not a number are usage errors, exit status 2. A
    // refused publish, such as a version already out, exits with 1.
    EXPECT_EQ(run("--release " + release.path()), 2);
    EXPECT_EQ(run("--release " + release.path() + " --site " + site.path() +
                  " --version x --base-url https://h/ --package p"),
              2);
    const std::string good = "--release " + release.path() + " --site " + site.path() +
                             " --version 3 --version-text 3.0 --base-url https://h --package p3" +
                             " --server-rules " + keys.file("rules");
    EXPECT_EQ(run(good), 0);
    EXPECT_EQ(run(good), 1);  // the same version again
    // The base URL was given without a trailing slash; the answer gets one added.
    EXPECT_NE(site.read("update_check/update_info.php").find("BaseURL=https://h/\r\n"),
              std::string::npos);
}

// Beside the tree: what caches may keep, for each server; and the order in
// which replicated storage must get the tree (the answer last).
TEST_F(PublishTest, ServerRulesAndUploadOrder) {
    const std::string tool = std::string(VEXA_BINARY_DIR) + "/tools/publish/vexa-publish";
    const std::string printed = keys.file("printed");
    const auto run = [&](const std::string& args) {
        const int status = std::system((tool + " " + args + " >" + printed + " 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    makeRelease(release, "one");
    const std::string publish =
        "--release " + release.path() + " --site " + site.path() +
        " --version 3 --version-text 3.0 --base-url https://h/ --package p3";
    // A negative answer max-age is a usage error, exit status 2, and nothing is published.
    EXPECT_EQ(run(publish + " --answer-max-age -1"), 2);
    ASSERT_EQ(run(publish + " --server-rules " + keys.file("rules") + " --answer-max-age 30"), 0);
    for (const char* server : {"nginx.conf", "apache.conf", "lighttpd.conf"}) {
        SCOPED_TRACE(server);
        const std::string rules = readFile(keys.file(std::string("rules/") + server));
        // The version answer gets the short max-age given on the command line, while other files
        // get a year's immutable caching.
        EXPECT_NE(rules.find("\"public, max-age=30, no-transform\""), std::string::npos) << rules;
        EXPECT_NE(rules.find("\"public, max-age=31536000, immutable, no-transform\""),
                  std::string::npos);
        // The rules match these paths with a regular expression, so the dot in keys.txt appears
        // escaped.
        EXPECT_NE(rules.find("update_check/|SJSM/|keys\\.txt"), std::string::npos);
    }
    // Without a folder named, the rules go beside the tree, never into it.
    const std::string beside = site.path() + "-server-rules";
    EXPECT_TRUE(fs::exists(site.file("p3/file.lst")));
    makeRelease(release, "two");
    EXPECT_EQ(run("--release " + release.path() + " --site " + site.path() +
                  " --version 4 --version-text 4.0 --base-url https://h/ --package p4"),
              0);
    EXPECT_TRUE(fs::exists(beside + "/lighttpd.conf"));
    fs::remove_all(beside);

    // A half-built folder in the site must not appear in the upload order printed below.
    fs::create_directories(site.file(".publish-half-built"));
    ASSERT_EQ(run("--site " + site.path() + " --print-upload-order"), 0);
    // Package folders are in stage 1 and the version answer in stage 2, so the answer is uploaded
    // only after the files it points to.
    EXPECT_EQ(readFile(printed), "1 p3/\n1 p4/\n2 update_check/update_info.php\n");
}

// A published tree can be checked with the standard tool of its format.
TEST_F(PublishTest, SignaturesVerifyWithMinisign) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign missing";
    const std::string tool = std::string(VEXA_BINARY_DIR) + "/tools/publish/vexa-publish";
    const auto run = [&](const std::string& args, const std::string& out = "/dev/null") {
        const int status = std::system((tool + " " + args + " >" + out + " 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    makeRelease(release, "one");
    keys.write("pictures/play.gif", "GIF89a animation");
    ASSERT_EQ(run("--keygen " + keys.file("maker")), 0);
    // A second keygen to the same name exits with 1 and leaves the existing key in place.
    EXPECT_EQ(run("--keygen " + keys.file("maker")), 1);  // never replaced
    // The secret key is created with mode 0600, readable and writable by its owner only.
    EXPECT_EQ(fs::status(keys.file("maker.key")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(run("--release " + release.path() + " --site " + site.path() +
                  " --version 3 --version-text 3.0 --base-url https://h/ --package p3 --sign-key " +
                  keys.file("maker.key") + " --valid-days 7 --server-rules " + keys.file("rules") +
                  " --pictures " + keys.file("pictures")),
              0);
    ASSERT_EQ(run("--keygen " + keys.file("next")), 0);
    // Adds next.pub to keys.txt, which is signed with maker.key.
    ASSERT_EQ(run("--site " + site.path() + " --sign-key " + keys.file("maker.key") +
                  " --endorse-key " + keys.file("next.pub")),
              0);

    const auto minisign = [&](const std::string& file, const std::string& pub) {
        const std::string out = keys.file("minisign.out");
        const int status =
            std::system(("minisign -V -p " + pub + " -m " + file + " >" + out + " 2>&1").c_str());
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out));
    };
    const auto [listStatus, listOut] = minisign(site.file("p3/file.lst"), keys.file("maker.pub"));
    EXPECT_EQ(listStatus, 0) << listOut;
    EXPECT_NE(listOut.find("Trusted comment: vexa-release version=3 list-sha256=" +
                           Vexa::sha256Hex(site.read("p3/file.lst"))),
              std::string::npos)
        << listOut;
    // The statement names the SHA-256 index, which names every file and
    // picture with its bytes' SHA-256.
    const std::string indexText = site.read("p3/file.lst.sha256");
    EXPECT_NE(listOut.find(" index-sha256=" + Vexa::sha256Hex(indexText)), std::string::npos)
        << listOut;
    Vexa::ReleaseIndex index;
    ASSERT_TRUE(Vexa::parseReleaseIndex(indexText, index));
    EXPECT_EQ(index.version, 3);
    // Five files: folders are not counted, and the empty file is.
    EXPECT_EQ(index.files.size(), 5u);
    EXPECT_EQ(index.files["docs/readme 说明.txt"].sha256, Vexa::sha256Hex("read me one"));
    // Pictures are keyed by their name relative to the --pictures folder.
    EXPECT_EQ(index.pictures["play.gif"].sha256, Vexa::sha256Hex("GIF89a animation"));
    const auto [keysStatus, keysOut] = minisign(site.file("keys.txt"), keys.file("maker.pub"));
    EXPECT_EQ(keysStatus, 0) << keysOut;
    EXPECT_NE(site.read("keys.txt").find("trust "), std::string::npos);
    // The statement expires like a release and is renewed as it is.
    Vexa::KeyStatement first, renewed;
    ASSERT_TRUE(Vexa::parseKeyStatement(site.read("keys.txt"), first));
    // expires is in seconds since the epoch, so 29 * 86400 means 29 days from now.
    EXPECT_GT(first.expires, int64_t(std::time(nullptr)) + 29 * 86400);
    ASSERT_EQ(run("--site " + site.path() + " --sign-key " + keys.file("maker.key") +
                  " --renew-keys --valid-days 90"),
              0);
    ASSERT_TRUE(Vexa::parseKeyStatement(site.read("keys.txt"), renewed));
    // Renewal raises the serial by one and keeps the same number of trusted keys.
    EXPECT_EQ(renewed.serial, first.serial + 1);
    EXPECT_GT(renewed.expires, int64_t(std::time(nullptr)) + 89 * 86400);
    EXPECT_EQ(renewed.trusted.size(), first.trusted.size());
    EXPECT_EQ(minisign(site.file("keys.txt"), keys.file("maker.pub")).first, 0);

    // The next version's patches from this one: their index verifies too,
    // its statement binding both versions and the new list.
    std::string bytes(60000, '\0');
    // Deterministic bytes computed from each index; the same buffer is edited in place for version
    // 5.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    release.write("data/series.bin", bytes);
    ASSERT_EQ(run("--release " + release.path() + " --site " + site.path() +
                  " --version 4 --version-text 4.0 --base-url https://h/ --package p4 --sign-key " +
                  keys.file("maker.key") + " --server-rules " + keys.file("rules")),
              0);
    // Between versions 4 and 5 only series.bin changes, by six bytes at offset 30000, so one patch
    // from version 4 is expected.
    bytes.replace(30000, 6, "edited");
    release.write("data/series.bin", bytes);
    const std::string printed = keys.file("publish.out");
    ASSERT_EQ(run("--release " + release.path() + " --site " + site.path() +
                      " --version 5 --version-text 5.0 --base-url https://h/ --package p5 "
                      "--sign-key " +
                      keys.file("maker.key") + " --server-rules " + keys.file("rules"),
                  printed),
              0);
    EXPECT_NE(readFile(printed).find("patches: 1, from 1 older version\n"), std::string::npos)
        << readFile(printed);
    const auto [patchStatus, patchOut] =
        minisign(site.file("p5/file.lst.patches/from-4.txt"), keys.file("maker.pub"));
    EXPECT_EQ(patchStatus, 0) << patchOut;
    // The patch index's trusted comment binds the source version, the target version and the
    // SHA-256 of p5's list.
    EXPECT_NE(patchOut.find("Trusted comment: vexa-patches from=4 to=5 list-sha256=" +
                            Vexa::sha256Hex(site.read("p5/file.lst"))),
              std::string::npos)
        << patchOut;

    // A changed list no longer verifies; another key does not verify it.
    site.write("p3/file.lst", site.read("p3/file.lst") + "x\n");
    EXPECT_NE(minisign(site.file("p3/file.lst"), keys.file("maker.pub")).first, 0);
    // next.pub is trusted by keys.txt, but the file was signed with maker.key, so next.pub cannot
    // verify it.
    EXPECT_NE(minisign(site.file("keys.txt"), keys.file("next.pub")).first, 0);
}
