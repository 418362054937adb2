// Mirrors named by a signed release: a file that fails on the release's own
// base (refused, reset midway, 503, wrong bytes) comes from the next base,
// byte for byte, at the cost of at most one request to the failing base.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <map>
#include <sstream>

#include "logging/logger.h"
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
using VexaTest::PackageEntry;

namespace {

std::string pseudoRandom(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return s;
}

const std::vector<PackageEntry> kFiles = {
    {"a.txt", "first file\n"},
    {"data/big.bin", pseudoRandom(300000, 7)},
    {"docs/notes.txt", std::string(5000, 'n')},
};

// A file of the package or one of its patches; not the list or its evidence.
bool isPackageFile(const Request& r) {
    const std::string p = r.path();
    return p.rfind("/pkg/", 0) == 0 && (p.find("/file.lst") == std::string::npos ||
                                        p.find("/file.lst.patches/from-1/") != std::string::npos);
}

// Requests of package files from the `from`th request on.
std::map<std::string, int> packageRequests(const ScriptServer& server, size_t from = 0) {
    std::map<std::string, int> n;
    const std::vector<Request> all = server.requests();
    for (size_t i = from; i < all.size(); ++i)
        if (isPackageFile(all[i])) ++n[all[i].path()];
    return n;
}

class Mirrors : public ::testing::Test {
protected:
    Mirrors() : package("pkg", 2), mirror(ca.server(), package.site.path()) {
        store.install(ca.caCertFile());
        log.setStatusText(nullptr, nullptr);
    }

    // Publishes the package naming `bases` after the answer's, and offers it
    // with `primary` as the release's base.
    void publish(const std::string& primary, const std::vector<std::string>& bases) {
        package.mirrors = bases;
        package.publish(kFiles);
        package.site.write("update_check/update_info.php",
                           "TargetVersion=2\r\nBaseURL=" + primary +
                               "\r\nPackageDir=pkg\r\nFileListURL=" + mirror.url("pkg/file.lst") +
                               "\r\n");
    }

    // The version check and the task, as the update role runs them.
    int update() {
        Updater u;
        u.logger = &log;
        u.setReleaseKeys({VexaTest::developmentReleaseKey()->publicKey()});
        int32_t target = 0;
        std::string base, pkg, list;
        const int checked = u.checkNewVersion(mirror.url("update_check/update_info.php"), 1,
                                              "RNVEXA", 7, "", target, base, pkg, list);
        if (checked < 0) return checked;
        fs::create_directories(install.file("tmp"));
        u.setPath(install.path().c_str(), base.c_str(), pkg.c_str(), list.c_str(),
                  install.file("tmp").c_str());
        std::atomic<bool> run{true};
        return u.executeDownload(&run);
    }

    // The same as the update role splits it: the start-up's engine checks
    // the release, the session's engine (on the same connections) takes it
    // as accepted and runs the task.
    int updateAsTheUpdateRole() {
        Updater check;
        check.logger = &log;
        check.setReleaseKeys({VexaTest::developmentReleaseKey()->publicKey()});
        int32_t target = 0;
        std::string base, pkg, list;
        const int checked = check.checkNewVersion(mirror.url("update_check/update_info.php"), 1,
                                                  "RNVEXA", 7, "", target, base, pkg, list);
        if (checked < 0) return checked;
        if (const int r = check.checkRelease(base, list, install.path()); r != kErrorOk) return r;
        Updater session;
        session.logger = &log;
        session.setReleaseKeys({VexaTest::developmentReleaseKey()->publicKey()});
        session.shareConnections(check.sharedConnections());
        session.useRelease(check.acceptedRelease());
        fs::create_directories(install.file("tmp"));
        session.setPath(install.path().c_str(), base.c_str(), pkg.c_str(), list.c_str(),
                        install.file("tmp").c_str());
        std::atomic<bool> run{true};
        return session.executeDownload(&run);
    }

    void expectInstalledFromMirror() {
        for (const PackageEntry& e : kFiles)
            EXPECT_TRUE(install.read("tmp/" + e.path) == e.content) << e.path;
        // One whole request per file at the mirror: nothing resumed there.
        for (const PackageEntry& e : kFiles)
            EXPECT_EQ(packageRequests(mirror, mirrorFrom)["/pkg/" + e.path + ".gz"], 1) << e.path;
        for (const PackageEntry& e : kFiles)
            EXPECT_NE(logText.str().find(e.path + " came from the mirror " + mirror.url("pkg/")),
                      std::string::npos)
                << e.path;
    }

    TestCa ca;
    ScopedTrustStore store;
    Package package;
    ScriptServer mirror;
    TempDir install;
    size_t mirrorFrom = 0;  // the mirror's requests before the case
    std::ostringstream logText;
    PlainLoggerImpl log{&logText};
};

TEST_F(Mirrors, AFileFailingOnTheFirstBaseComesFromTheNext) {
    if (!VexaTest::developmentReleaseKey()) GTEST_SKIP() << "no development release key";
    struct Case {
        const char* name;
        std::function<Reply(const Request&, const ScriptServer&, const std::string&)> fault;
    };
    const std::vector<Case> cases = {
        {"reset midway",
         [](const Request& q, const ScriptServer& s, const std::string& site) {
             Reply r = s.fileReply(q, site);
             return r.cutAfter(r.body.size() / 2);
         }},
        {"503", [](const Request&, const ScriptServer&,
                   const std::string&) { return Reply::make(503, "busy"); }},
        {"wrong file",
         [](const Request& q, const ScriptServer&, const std::string&) {
             // Well-formed, the right size even, and not the listed bytes.
             const bool packed =
                 q.path().size() > 3 && q.path().substr(q.path().size() - 3) == ".gz";
             const std::string other = pseudoRandom(1000, 99);
             return Reply::make(200, packed ? VexaTest::gzipBytes(other) : other);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install.file("tmp"));
        logText.str("");
        mirrorFrom = mirror.requestCount();
        ScriptServer primary(ca.server());
        const std::string site = package.site.path();
        primary.setHandler([&](const Request& q) { return c.fault(q, primary, site); });
        publish(primary.baseUrl(), {mirror.baseUrl()});
        mirror.serveFiles(site);
        EXPECT_EQ(update(), kErrorOk) << logText.str();
        expectInstalledFromMirror();
        // At most one request per file to the failing base.
        for (const auto& [path, n] : packageRequests(primary)) EXPECT_LE(n, 1) << path;
        EXPECT_LE(packageRequests(primary).size(), kFiles.size());
    }
}

TEST_F(Mirrors, ARefusingBaseCostsNoPauseAndAnUnsignedMirrorIsNeverAsked) {
    if (!VexaTest::developmentReleaseKey()) GTEST_SKIP() << "no development release key";
    // A port nothing listens on: every connection is refused.
    std::string refusing;
    {
        ScriptServer gone(ca.server());
        refusing = gone.baseUrl();
    }
    publish(refusing, {mirror.baseUrl()});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(update(), kErrorOk) << logText.str();
    expectInstalledFromMirror();
    // The retries' pauses are for a base asked again, not for the next one.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

    // A mirror the signed statement does not name is no mirror: with a
    // list signed without it every file stays on the refusing base.
    fs::remove_all(install.file("tmp"));
    publish(refusing, {});
    const size_t before = mirror.requestCount();
    EXPECT_NE(update(), kErrorOk);
    for (size_t i = before; i < mirror.requestCount(); ++i)
        EXPECT_FALSE(isPackageFile(mirror.requests()[i])) << mirror.requests()[i].target;
}

TEST_F(Mirrors, APatchTheFirstBaseCannotDeliverIsAskedFromTheNext) {
    if (!VexaTest::developmentReleaseKey()) GTEST_SKIP() << "no development release key";
    // Version 1 installed; version 2 offers patches from it.
    const auto older = [](const PackageEntry& e) { return e.content + "older\n"; };
    for (const PackageEntry& e : kFiles) install.write(e.path, older(e));
    install.write("file.lst", "version=1\nversion_str=1.0\nMD5,Size,Path\n");
    std::string refusing;
    {
        ScriptServer gone(ca.server());
        refusing = gone.baseUrl();
    }
    publish(refusing, {mirror.baseUrl()});
    package.publishPatches(1, kFiles, older);
    mirror.serveFiles(package.site.path());
    EXPECT_EQ(update(), kErrorOk) << logText.str();
    for (const PackageEntry& e : kFiles) EXPECT_TRUE(install.read("tmp/" + e.path) == e.content);
    // The patch, not the whole file, came from the mirror: the refused
    // patch request was the failing base's only one.
    const std::map<std::string, int> asked = packageRequests(mirror);
    for (const PackageEntry& e : kFiles) {
        EXPECT_EQ(asked.count("/pkg/" + e.path + ".gz"), 0u) << e.path;
        EXPECT_EQ(asked.count("/pkg/" + Vexa::patchFilePath(1, e.path)), 1u) << e.path;
    }
}

// A base that takes TCP connections (the kernel completes them) and never
// says a word: no TLS handshake, no answer.
class SilentListener {
public:
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener";
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

private:
    int fd;
    unsigned short port = 0;
};

TEST_F(Mirrors, ABaseThatNeverAnswersIsLeftForTheMirrorOnce) {
    if (!VexaTest::developmentReleaseKey()) GTEST_SKIP() << "no development release key";
    // Twelve files, all in flight at once on the silent base: each used to
    // wait for a connection of its own to time out (30 s), one file after
    // another, six minutes in all. The release check asks the base for its
    // key statement and the rollout statement first.
    std::vector<PackageEntry> files;
    for (int i = 0; i < 12; ++i)
        files.push_back({"f" + std::to_string(i) + ".bin", pseudoRandom(20000 + i, unsigned(i))});
    SilentListener silent;
    package.mirrors = {mirror.baseUrl()};
    package.publish(files);
    package.site.write("update_check/update_info.php",
                       "TargetVersion=2\r\nBaseURL=" + silent.baseUrl() +
                           "\r\nPackageDir=pkg\r\nFileListURL=" + mirror.url("pkg/file.lst") +
                           "\r\n");
    mirror.serveFiles(package.site.path());
    // One engine checking the release and fetching the files, and the
    // update role's way: the start-up's engine checks, the session's
    // engine takes the accepted release and fetches.
    for (const bool handedOn : {false, true}) {
        SCOPED_TRACE(handedOn ? "release handed on" : "one engine");
        logText.str("");
        fs::remove_all(install.file("tmp"));
        fs::remove(install.file(kReleaseRecordName));
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(handedOn ? updateAsTheUpdateRole() : update(), kErrorOk) << logText.str();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::cout << "update past a silent base ("
                  << (handedOn ? "release handed on" : "one engine") << "): " << took << " s\n";
        for (const PackageEntry& e : files)
            EXPECT_TRUE(install.read("tmp/" + e.path) == e.content) << e.path;
        const std::string log = logText.str();
        // The release check found the base silent, and the task never asked
        // it for a file: judged once, no file failed there first.
        EXPECT_NE(log.find("The release's base " + silent.baseUrl() + " gave no answer"),
                  std::string::npos)
            << log;
        const std::string judged = silent.baseUrl() + "pkg/ gives no answer";
        EXPECT_NE(log.find(judged), std::string::npos) << log;
        EXPECT_EQ(log.find(judged), log.rfind(judged));
        EXPECT_EQ(log.find("failed on " + silent.baseUrl()), std::string::npos) << log;
        EXPECT_LT(took, 60.0);
    }
}

}  // namespace
