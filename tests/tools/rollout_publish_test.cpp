// Staged rollouts and mirrors as a maker runs them with vexa-publish,
// judged and fetched by the engine against real nginx.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tools/publish/publisher.h"
#include "transfer/error_codes.h"
#include "transfer/installation_files.h"
#include "update/release_check.h"
#include "update/release_signature.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace vexa::test;
using VexaPublish::RolloutChange;

namespace {

class RolloutPublishTest : public ::testing::Test {
protected:
    RolloutPublishTest() {
        store.install(ca.caCertFile());
        maker = Vexa::SigningKey::generate();
        keys.write("maker.key", maker->secretPem());
        ::chmod(keys.file("maker.key").c_str(), 0600);
    }

    void publish(int version, const std::string& rollout = "", bool critical = false,
                 const std::function<void(VexaPublish::Options&)>& more = {}) {
        release.write("data.txt", "release " + std::to_string(version));
        VexaPublish::Options o;
        o.releaseDir = release.path();
        o.siteDir = site.path();
        o.version = version;
        o.versionText = std::to_string(version) + ".0";
        o.baseUrl = nginx.baseUrl();
        o.packageDir = "pkg" + std::to_string(version);
        o.signKey = keys.file("maker.key");
        o.rollout = rollout;
        o.critical = critical;
        if (more) more(o);
        const VexaPublish::Result r = VexaPublish::publish(o);
        ASSERT_TRUE(r.ok) << r.error;
    }
    void change(RolloutChange how, int basisPoints = 10000, int version = -1) {
        const VexaPublish::Result r = VexaPublish::changeRollout(
            site.path(), keys.file("maker.key"), version, how, basisPoints);
        ASSERT_TRUE(r.ok) << r.error;
    }
    // An installation of version 1 whose place in version `version`'s
    // rollout lies in [low, high) basis points.
    std::string installation(const std::string& name, int32_t version, int low, int high) {
        const std::string dir = installs.file(name);
        fs::create_directories(dir);
        for (int i = 0;; ++i) {
            const std::string identity = std::string(31, '0') + char('a' + i % 6);
            std::string candidate = identity;
            candidate.replace(0, std::to_string(i).size(), std::to_string(i));
            const int32_t bucket = Vexa::rolloutBucket(candidate, version);
            if (bucket >= low && bucket < high) {
                installs.write(name + "/" + Vexa::kIdentityName, candidate + "\n");
                break;
            }
        }
        installs.write(name + "/file.lst", "version=1\nversion_str=1.0\nMD5,Size,Path\n");
        return dir;
    }
    // The version answer's offer; then the release check of it: 0 offered,
    // 19 withheld.
    std::pair<int32_t, int> ask(const std::string& dir, int32_t installed = 1) {
        Vexa::Updater u;
        u.setReleaseKeys({maker->publicKey()});
        int32_t target = 0;
        std::string base, pkg, list;
        const int check = u.checkNewVersion(nginx.url("update_check/update_info.php"), installed,
                                            "RNVEXA", 7, "", target, base, pkg, list);
        if (check != 1) return {target, -100 - check};
        return {target, u.checkRelease(base, list, dir)};
    }

    TestCa ca;
    ScopedTrustStore store;
    TempDir release, site, keys, installs;
    NginxServer nginx{site.path(), ca.server()};
    std::unique_ptr<Vexa::SigningKey> maker;
};

}  // namespace

TEST_F(RolloutPublishTest, ShareHaltReplayResumeAndCritical) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    publish(1);
    publish(2, "10%,100%@72h");
    const std::string early = installation("early", 2, 0, 1000);
    const std::string later = installation("later", 2, 4000, 5000);
    EXPECT_EQ(ask(early), std::make_pair(2, 0));
    EXPECT_EQ(ask(later), std::make_pair(2, int(Vexa::kErrorReleaseWithheld)));
    // Withheld is no acceptance: the record does not hold version 2.
    EXPECT_LT(Vexa::readReleaseRecord(later + "/" + Vexa::kReleaseRecordName).acceptedVersion, 2);

    change(RolloutChange::Percent, 5000);
    EXPECT_EQ(ask(later), std::make_pair(2, 0));
    const std::string statement = site.read("update_check/rollout-2.txt");
    const std::string signature = site.read("update_check/rollout-2.txt.minisig");
    const std::string answer2 = site.read("update_check/update_info.php");

    // Halted: the answer offers version 1 again (a first installation gets
    // it, an installation of 1 sees nothing newer) ...
    change(RolloutChange::Halt);
    const std::string fresh = installation("fresh", 2, 0, 1000);
    EXPECT_EQ(ask(installs.file("none"), 0).first, 1);
    EXPECT_EQ(ask(fresh).first, 1);
    // ... and where a cache still gives the old answer, the halt stops it.
    site.write("update_check/update_info.php", answer2);
    EXPECT_EQ(ask(fresh), std::make_pair(2, int(Vexa::kErrorReleaseWithheld)));
    // A replayed statement from before the halt: the halt seen holds.
    site.write("update_check/rollout-2.txt", statement);
    site.write("update_check/rollout-2.txt.minisig", signature);
    EXPECT_EQ(ask(fresh), std::make_pair(2, int(Vexa::kErrorReleaseWithheld)));

    change(RolloutChange::Resume);
    EXPECT_EQ(ask(installs.file("none"), 0).first, 2);
    EXPECT_EQ(ask(fresh), std::make_pair(2, 0));

    // A critical release skips its schedule.
    publish(3, "0%", true);
    const std::string anyone = installation("anyone", 3, 9000, 10000);
    EXPECT_EQ(ask(anyone), std::make_pair(3, 0));
}

TEST_F(RolloutPublishTest, MirrorsCarryAnUpdateWhenItsBaseIsDown) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    NginxServer mirror{site.path(), ca.server()};
    const std::string copy = mirror.baseUrl();
    // Mirrors come only signed, over https unless meant, and only a few.
    struct Bad {
        const char* why;
        std::function<void(VexaPublish::Options&)> edit;
    };
    for (const Bad& bad : std::vector<Bad>{
             {"unsigned", [&](VexaPublish::Options& o) { o.signKey.clear(), o.mirrors = {copy}; }},
             {"plain http", [](VexaPublish::Options& o) { o.mirrors = {"http://m.example/"}; }},
             {"not a base", [](VexaPublish::Options& o) { o.mirrors = {"https://m.example"}; }},
             {"too many", [&](VexaPublish::Options& o) { o.mirrors.assign(5, copy); }}}) {
        VexaPublish::Options o;
        o.releaseDir = release.path();
        o.siteDir = site.path();
        o.version = 9;
        o.versionText = "9.0";
        o.baseUrl = nginx.baseUrl();
        o.packageDir = "pkg9";
        o.signKey = keys.file("maker.key");
        bad.edit(o);
        EXPECT_FALSE(VexaPublish::publish(o).ok) << bad.why;
    }

    // Version 1 names the mirror; its installation records it.
    publish(1, "", false, [&](VexaPublish::Options& o) { o.mirrors = {copy}; });
    const std::string dir = installs.file("inst");
    fs::create_directories(dir);
    EXPECT_EQ(ask(dir, 0), std::make_pair(1, 0));
    installs.write("inst/file.lst", "version=1\nversion_str=1.0\nMD5,Size,Path\n");

    // Version 2's base is down: list and files come from the mirror.
    std::string refusing;
    {
        TempDir empty;
        NginxServer gone{empty.path(), ca.server()};
        refusing = gone.baseUrl();
    }
    publish(2, "", false, [&](VexaPublish::Options& o) {
        o.baseUrl = refusing;
        o.mirrors = {copy};
    });
    Vexa::Updater u;
    u.setReleaseKeys({maker->publicKey()});
    int32_t target = 0;
    std::string base, pkg, list;
    ASSERT_EQ(u.checkNewVersion(nginx.url("update_check/update_info.php"), 1, "RNVEXA", 7, "",
                                target, base, pkg, list),
              1);
    EXPECT_EQ(base, refusing);
    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    u.setPath(dir.c_str(), base.c_str(), pkg.c_str(), list.c_str(), tmp.c_str());
    std::atomic<bool> run{true};
    ASSERT_EQ(u.executeDownload(&run), Vexa::kErrorOk);
    EXPECT_EQ(installs.read("inst/tmp/data.txt"), "release 2");
}

TEST_F(RolloutPublishTest, EveryChangeOfTheAnswerGetsANewModificationSecond) {
    // nginx tags a file with its modification second and size, and a halt
    // and a resume give answers of the same size: within one second an edge
    // revalidating its copy would be told nothing changed.
    publish(1);
    publish(2);
    const auto second = [&](const std::string& name) {
        struct stat info {};
        EXPECT_EQ(::stat(site.file("update_check/" + name).c_str(), &info), 0);
        return int64_t(info.st_mtime);
    };
    int64_t answer = second("update_info.php"), statement = second("rollout-2.txt");
    for (const RolloutChange how :
         {RolloutChange::Halt, RolloutChange::Resume, RolloutChange::Halt}) {
        change(how);
        EXPECT_GT(second("update_info.php"), answer);
        EXPECT_GT(second("rollout-2.txt"), statement);
        answer = second("update_info.php");
        statement = second("rollout-2.txt");
    }
}
