// Faults an updater meets in the field: killed at any moment, disks that
// fill up or are read-only, files replaced while checked, servers that
// change files, crawl, or list wrong sizes. Each must end in a clear error
// or a correct result, never in a damaged installation.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "platform/certificate_store.h"
#include "startup/root_certificate.h"
#include "tests/console/program_runner.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tests/update/package_fixture.h"
#include "update/updater.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace vexa::test;
using VexaTest::md5Text;
using VexaTest::Package;
using VexaTest::PackageEntry;

namespace {

const char* const kSetupScript =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho \"$1\" > setup-args.txt\n";
const char* const kApplicationScript =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho \"$1\" > launched.txt\n";

int envNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Release version 2: folders, text and binary files of mixed sizes, the
// two outside programs.
std::vector<PackageEntry> releaseEntries(int files, size_t totalBytes) {
    std::mt19937 rng(5);
    std::vector<PackageEntry> e = {{"bin", "", true},
                                   {"data", "", true},
                                   {"data/deep", "", true},
                                   {"ZOVovED.exe", kSetupScript},
                                   {"OstrelKX.exe", kApplicationScript}};
    for (int i = 0; i < files; ++i) {
        const size_t size = i % 7 == 0 ? totalBytes / 8 : totalBytes / size_t(files * 2);
        std::string content(size, '\0');
        for (char& c : content) c = i % 2 ? char(rng()) : char('a' + rng() % 8);
        const std::string folder = i % 3 == 0 ? "bin/" : i % 3 == 1 ? "data/" : "data/deep/";
        e.emplace_back(folder + "f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"), content);
    }
    return e;
}

// Every file of the release is in the installation, byte for byte, no
// transfer leftovers lie outside the download folder, no temporary copy
// anywhere, and the download folder is empty: after a run that ended well
// it holds nothing (no partial forms, records, patches or failed files).
std::string installationProblems(const std::string& install,
                                 const std::vector<PackageEntry>& entries) {
    std::string problems;
    for (const PackageEntry& e : entries) {
        const std::string path = install + "/" + e.path;
        if (e.folder) {
            if (!fs::is_directory(path)) problems += "missing folder " + e.path + "\n";
        } else if (!fs::exists(path)) {
            problems += "missing " + e.path + "\n";
        } else if (readFile(path) != e.content) {
            problems += "differs " + e.path + "\n";
        }
    }
    for (auto it = fs::recursive_directory_iterator(install);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        // A copy an interrupted finish left ("<file>.vexa-copy-XXXXXX"), in
        // the installation or the download folder, is removed by the next run.
        if (name.find(".vexa-copy") != std::string::npos)
            problems += "leftover " + it->path().string() + "\n";
        if (name == "tmp") {
            for (const auto& left : fs::recursive_directory_iterator(it->path()))
                if (!left.is_directory()) problems += "leftover " + left.path().string() + "\n";
            it.disable_recursion_pending();
            continue;
        }
        for (const char* suffix : {".download_cfg", ".gz", ".vexa-patch"})
            if (name.size() > strlen(suffix) &&
                name.compare(name.size() - strlen(suffix), std::string::npos, suffix) == 0)
                problems += "leftover " + it->path().string() + "\n";
    }
    return problems;
}

struct NoQuestions : Vexa::platform::RootCertificateConsent {
    bool confirmAdd(const std::string&, const std::string&) override { return false; }
};

class FaultTest : public ::testing::Test {
protected:
    // One download task of the server's pkg2 into install's tmp folder, to its end.
    static void runTask(Vexa::Updater& u, const TempDir& install, const ScriptServer& server) {
        u.setPath(install.path().c_str(), server.baseUrl().c_str(), "pkg2",
                  server.url("pkg2/file.lst").c_str(), install.file("tmp").c_str());
        EXPECT_EQ(u.startDownload(), 0);
        u.waitForTask();
    }

    void SetUp() override {
        store.install(ca.caCertFile());
        store.install(work.write("maker.pem", std::string(Vexa::makerCertificate().pem.c_str())));
    }

    // Version 1 installed in `dir`: every file different, its own KX.exe.
    void installVersion1(const std::string& dir, const std::vector<PackageEntry>& entries) {
        fs::create_directories(dir);
        for (const PackageEntry& e : entries) {
            if (e.folder) {
                fs::create_directories(dir + "/" + e.path);
            } else {
                writeFile(dir + "/" + e.path, "version 1 of " + e.path);
            }
        }
        // The installed application runs: a failed update starts it.
        writeFile(dir + "/OstrelKX.exe", "#!/bin/sh\n# version 1 of OstrelKX.exe\nexit 0\n");
        fs::permissions(dir + "/OstrelKX.exe", fs::perms::owner_all, fs::perm_options::add);
        writeFile(dir + "/file.lst", "version=1\nversion_str=1.0\nMD5,Size,Path\n");
        fs::copy_file(VEXA_PROGRAM, dir + "/KX.exe", fs::copy_options::overwrite_existing);
    }

    void offerVersion2(ScriptServer& server) {
        package.site.write("update_check/update_info.php",
                           "TargetVersion=2\r\nBaseURL=" + server.baseUrl() +
                               "\r\nPackageDir=pkg2\r\nFileListURL=" + server.url("pkg2/file.lst") +
                               "\r\n");
    }

    std::vector<std::string> environment(ScriptServer& server) {
        return environmentWith(
            {{"VEXA_UI", "console"},
             {"VEXA_UPDATE_CHECK_URL", server.url("update_check/update_info.php")},
             {"HOME", work.path()},
             {"LC_ALL", "C.UTF-8"},
             {"DISPLAY", ""},
             {"WAYLAND_DISPLAY", ""},
             {"VEXA_NO_UPGRADE", ""}});
    }

    TestCa ca;
    ScopedTrustStore store;
    Package package{"pkg2", 2};
    TempDir work;
};

// The updater's daily logs in a folder (the installation, or the folder it
// was started in), for a failure's message.
std::string updaterLog(const std::string& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind("updater_log_info.", 0) == 0)
            text += readFile(e.path().string());
    return text;
}

// Starts a program; the caller waits for it or kills it.
pid_t spawn(const std::string& program, const std::vector<std::string>& environment,
            const std::string& cwd, const std::string& errorOutput = "/dev/null") {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int r = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

}  // namespace

// Ctrl-C during the download: one line says that what arrived is kept; the
// state is left as a kill leaves it, and the next run finishes the update.
TEST_F(FaultTest, InterruptedUpdateSaysSoAndTheNextRunFinishes) {
    const auto entries = releaseEntries(6, 3 << 20);
    package.publish(entries);
    ScriptServer server(ca.server());
    server.setHandler([&](const Request& q) {
        return server.fileReply(q, package.site.path()).trickle(1 << 20);
    });
    offerVersion2(server);
    const std::string install = work.file("install");
    installVersion1(install, entries);
    const std::string err = work.file("interrupted.err");
    const pid_t pid = spawn(install + "/KX.exe", environment(server), work.path(), err);
    ASSERT_GT(pid, 0);
    const auto underWay = [&] {
        std::error_code ec;
        if (!fs::is_directory(install + "/tmp", ec)) return false;
        for (const auto& e : fs::recursive_directory_iterator(install + "/tmp", ec))
            if (e.path().extension() == ".download_cfg") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!underWay() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(underWay());
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << readFile(err);
    EXPECT_NE(
        readFile(err).find("[vexa] interrupted: what was downloaded is kept, and the next run "
                           "resumes it"),
        std::string::npos)
        << readFile(err);

    const Finished run = runUnattended(install + "/KX.exe", {}, environment(server), work.path());
    EXPECT_EQ(run.status, 0) << run.err << updaterLog(install) << updaterLog(work.path());
    EXPECT_EQ(installationProblems(install, entries), "");
}

// A kill can come after a program has arrived in the download folder whole
// but before it was marked executable: the next run takes it as it is, and
// the setup program it installs must still start.
TEST_F(FaultTest, AProgramThatArrivedJustBeforeAKillStillStarts) {
    const auto entries = releaseEntries(2, 64 << 10);
    package.publish(entries);
    ScriptServer server(ca.server());
    server.setHandler([&](const Request& q) { return server.fileReply(q, package.site.path()); });
    offerVersion2(server);
    const std::string install = work.file("install");
    installVersion1(install, entries);
    fs::create_directories(install + "/tmp");
    writeFile(install + "/tmp/ZOVovED.exe", kSetupScript);
    fs::permissions(install + "/tmp/ZOVovED.exe", fs::perms(0644));

    const Finished run = runUnattended(install + "/KX.exe", {}, environment(server), work.path());
    EXPECT_EQ(run.status, 0) << run.err << updaterLog(install) << updaterLog(work.path());
    EXPECT_EQ(installationProblems(install, entries), "");
    for (int i = 0; i < 500 && !fs::exists(install + "/setup-args.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(install + "/setup-args.txt"), "VEXA_setup1\n");
}

// Kills the updater again and again at random moments of an update, then
// lets it finish: the installation must be the release, byte for byte.
TEST_F(FaultTest, KilledAtRandomMomentsTheUpdateStillEndsComplete) {
    const int rounds = envNumber("VEXA_SOAK_ROUNDS", 2);
    const int killsPerRound = envNumber("VEXA_SOAK_KILLS", 4);
    const auto entries = releaseEntries(30, 3 << 20);
    package.publish(entries);
    // Patches from the installed version 1 too: kills land in patch
    // transfers and their application as well as in whole files (the two
    // programs differ from what the patches start from and come whole).
    package.publishPatches(1, entries,
                           [](const PackageEntry& e) { return "version 1 of " + e.path; });
    ScriptServer server(ca.server());
    // A link slow enough that kills land in every phase of the run.
    server.setHandler([&](const Request& q) {
        return server.fileReply(q, package.site.path()).trickle(4 << 20);
    });
    offerVersion2(server);
    // The kill moments come from a seed that is printed, so a failing run
    // can be repeated with VEXA_SOAK_SEED.
    const unsigned seed =
        unsigned(envNumber("VEXA_SOAK_SEED", int(std::random_device{}() & 0x7fffffff)));
    std::printf("kill moments from VEXA_SOAK_SEED=%u\n", seed);
    SCOPED_TRACE("VEXA_SOAK_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    int kills = 0, finishedBeforeKill = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string install = work.file("install" + std::to_string(round));
        installVersion1(install, entries);
        for (int k = 0; k < killsPerRound; ++k) {
            const pid_t pid = spawn(install + "/KX.exe", environment(server), work.path());
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 1500));
            if (::kill(pid, SIGKILL) == 0) ++kills;
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (WIFEXITED(status)) ++finishedBeforeKill;
        }
        const Finished last =
            runUnattended(install + "/KX.exe", {}, environment(server), work.path());
        EXPECT_EQ(last.status, 0) << last.err;
        EXPECT_EQ(installationProblems(install, entries), "") << "round " << round;
        EXPECT_EQ(readFile(install + "/file.lst"), package.list);  // the new version is recorded
    }
    int patchRequests = 0;
    for (const Request& r : server.requests())
        if (r.path().find("/file.lst.patches/from-1/") != std::string::npos) ++patchRequests;
    if (VexaTest::developmentReleaseKey()) {
        EXPECT_GT(patchRequests, 0);
    }
    std::printf("[soak] rounds=%d runs=%d kills=%d finished-before-kill=%d patch requests=%d\n",
                rounds, rounds * (killsPerRound + 1), kills, finishedBeforeKill, patchRequests);
}

namespace {

// A small file system of its own (root only), for full and read-only disks.
class ScratchMount {
public:
    ScratchMount(const std::string& dir, const char* size) : dir(dir) {
        fs::create_directories(dir);
        const std::string options = std::string("size=") + size;
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScratchMount() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    bool readOnly() {
        return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    bool grow(const std::string& size) {
        return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }
    std::string dir;
    bool mounted = false;
};

std::map<std::string, std::string> filesBelow(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).string()] = readFile(e.path().string());
    return files;
}

}  // namespace

// A disk that fills, while the files arrive or while they are copied into
// place, ends with a disk fault and the old installation byte for byte: the
// copy puts nothing in place before every new file is there.
TEST_F(FaultTest, FullDiskEndsWithAnErrorAndTheOldInstallation) {
    const auto entries = releaseEntries(12, 3 << 20);
    package.publish(entries);
    ScriptServer server(ca.server(), package.site.path());
    offerVersion2(server);
    uint64_t newBytes = 0;
    for (const PackageEntry& e : entries) newBytes += e.content.size();
    const uint64_t programKiB = fs::file_size(VEXA_PROGRAM) >> 10;
    struct Case {
        const char* name;
        uint64_t roomKiB;  // beside the program
        bool inCopy;       // the download fits, the copy does not
    } cases[] = {
        {"while the files arrive", 1200, false},
        {"while they are copied", (newBytes + newBytes * 3 / 4) >> 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir logs;
        const auto room = std::to_string(programKiB + c.roomKiB) + "k";
        ScratchMount disk(work.file(std::string("small-") + (c.inCopy ? "copy" : "download")),
                          room.c_str());
        if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
        const std::string install = disk.dir + "/app";
        installVersion1(install, entries);
        std::map<std::string, std::string> before = filesBelow(install);
        before.erase("needInfo.lst");
        const Finished run =
            runUnattended(install + "/KX.exe", {}, environment(server), logs.path());
        // Told what happened: a disk fault (10 + 8), not a network fault.
        EXPECT_EQ(run.status, 18) << run.err;
        EXPECT_TRUE(run.err.find("Disk IO error.") != std::string::npos ||
                    run.err.find("磁盘读写错误.") != std::string::npos)
            << run.err;
        auto after = filesBelow(install);
        for (auto it = after.begin(); it != after.end();)
            it = it->first.rfind("tmp/", 0) == 0 || it->first == "needInfo.lst" ||
                         it->first == ".vexa-update.lock" || it->first == ".vexa-release" ||
                         it->first == ".vexa-digests" || it->first == ".vexa-identity" ||
                         it->first == "play.gif" || it->first == "shuoming.bmp" ||
                         it->first.rfind("updater_log_info.", 0) == 0  // the run's log
                     ? after.erase(it)
                     : std::next(it);
        // Named, not printed: the files are megabytes each.
        std::string changed;
        for (const auto& [name, bytes] : after)
            if (before.count(name) == 0 || before.at(name) != bytes) changed += name + " ";
        for (const auto& [name, bytes] : before)
            if (after.count(name) == 0) changed += "(gone) " + name + " ";
        EXPECT_EQ(changed, "");
        const std::string log = updaterLog(install);
        EXPECT_EQ(log.find("Failed to copy") != std::string::npos, c.inCopy) << log;

        // Room again, and patches from version 1 on offer: the next run
        // patches what the full disk left partly fetched, and the partial
        // whole files it no longer needs go with everything else of tmp/.
        ASSERT_TRUE(disk.grow(std::to_string(programKiB + (newBytes >> 10) * 4) + "k"));
        package.publishPatches(1, entries,
                               [](const PackageEntry& e) { return "version 1 of " + e.path; });
        const Finished again =
            runUnattended(install + "/KX.exe", {}, environment(server), logs.path());
        EXPECT_EQ(again.status, 0) << again.err << updaterLog(install);
        EXPECT_EQ(installationProblems(install, entries), "");
        // The log went beside the installation, not into the start folder.
        EXPECT_TRUE(fs::is_empty(logs.path()));
    }
}

TEST_F(FaultTest, ReadOnlyInstallationEndsWithAnError) {
    const auto entries = releaseEntries(6, 1 << 18);
    package.publish(entries);
    ScriptServer server(ca.server(), package.site.path());
    offerVersion2(server);
    const auto room = std::to_string((fs::file_size(VEXA_PROGRAM) >> 10) + 8192) + "k";
    ScratchMount disk(work.file("ro"), room.c_str());
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a file system here (needs root)";
    const std::string install = disk.dir + "/app";
    installVersion1(install, entries);
    const auto before = filesBelow(install);
    ASSERT_TRUE(disk.readOnly());
    const Finished run = runUnattended(install + "/KX.exe", {}, environment(server), work.path());
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(filesBelow(install), before);
}

TEST_F(FaultTest, FilesReplacedWhileCheckedAreJudgedByWhatIsRead) {
    auto entries = releaseEntries(40, 2 << 20);
    package.publish(entries);
    ScriptServer server(ca.server(), package.site.path());
    const std::string install = work.file("checked");
    fs::create_directories(install);
    for (const PackageEntry& e : entries) {
        if (e.folder) {
            fs::create_directories(install + "/" + e.path);
        } else {
            writeFile(install + "/" + e.path, e.content);
        }
    }
    // Another program keeps replacing two files, one with its right content
    // and one with wrong content, while the engine checks and downloads.
    std::atomic<bool> stop{false};
    const std::string right = entries[6].path, wrong = entries[7].path;
    std::thread replacer([&] {
        for (int i = 0; !stop; ++i) {
            writeFile(install + "/" + right + ".new", entries[6].content);
            fs::rename(install + "/" + right + ".new", install + "/" + right);
            writeFile(install + "/" + wrong + ".new", i % 2 ? entries[7].content : "tampered");
            fs::rename(install + "/" + wrong + ".new", install + "/" + wrong);
        }
    });
    Vexa::Updater u;
    u.setPath(install.c_str(), server.baseUrl().c_str(), "pkg2",
              server.url("pkg2/file.lst").c_str(), (install + "/tmp").c_str());
    EXPECT_EQ(u.startDownload(), 0);
    u.waitForTask();
    stop = true;
    replacer.join();
    EXPECT_EQ(u.state, Vexa::Finished);
    // Whatever the check saw, what it passed on is valid in the download folder.
    for (const Vexa::FileItem& item : u.pendingInstall())
        if (item.md5 != "<DIR>") {
            EXPECT_EQ(md5Text(readFile(install + "/tmp/" + item.path)), item.md5);
        }
}

TEST_F(FaultTest, ServerThatChangesAFileDuringTheTransfer) {
    const std::string content(300000, 'c');
    package.publish({{"big.bin", content, false, true}});
    ScriptServer server(ca.server());
    int gets = 0;
    server.setHandler([&](const Request& q) {
        Reply r = server.fileReply(q, package.site.path());
        // The first body breaks off; then the file is "republished" with a
        // new tag, so the recorded progress no longer fits.
        if (q.method == "GET" && q.path() == "/pkg2/big.bin" && gets++ == 0) {
            r.cutAfter(100000);
            server.setEtag("/pkg2/big.bin", "\"republished\"");
        }
        return r;
    });
    TempDir install;
    Vexa::Updater u;
    runTask(u, install, server);
    EXPECT_EQ(u.state, Vexa::Finished);
    EXPECT_EQ(install.read("tmp/big.bin"), content);
    EXPECT_FALSE(fs::exists(install.file("tmp/big.bin.download_cfg")));

    // A change to bytes that no longer match the list is refused, not kept.
    package.site.write("pkg2/big.bin", std::string(300000, 'x'));
    server.setEtag("/pkg2/big.bin", "\"changed-again\"");
    fs::remove(install.file("tmp/big.bin"));
    Vexa::Updater again;
    again.retryCount = 1;
    again.setPath(install.path().c_str(), server.baseUrl().c_str(), "pkg2",
                  server.url("pkg2/file.lst").c_str(), install.file("tmp").c_str());
    EXPECT_EQ(again.startDownload(), 0);
    again.waitForTask();
    EXPECT_EQ(again.state, Vexa::Failed);
    EXPECT_EQ(again.lastError, 12);
    EXPECT_FALSE(fs::exists(install.file("big.bin")));  // nothing reached the installation
    // Nor is it kept in the download folder: it can never become this file.
    EXPECT_FALSE(fs::exists(install.file("tmp/big.bin")));
}

TEST_F(FaultTest, CrawlingServerIsAbandonedAndTheTransferResumedLater) {
    const std::string content(200000, 's');
    package.publish({{"slow.bin", content, false, true}});
    ScriptServer server(ca.server());
    bool crawl = true;
    server.setHandler([&](const Request& q) {
        Reply r = server.fileReply(q, package.site.path());
        if (crawl && q.method == "GET" && q.path() == "/pkg2/slow.bin")
            r.stallAfter(50000, Reply::kForever);
        return r;
    });
    TempDir install;
    Vexa::Updater u;
    u.lowSpeedTime = 2;  // below 1024 bytes per second this long
    u.retryCount = 0;
    runTask(u, install, server);
    EXPECT_EQ(u.state, Vexa::Failed);
    EXPECT_EQ(u.lastError, 11);
    EXPECT_TRUE(fs::exists(install.file("tmp/slow.bin.download_cfg")));

    crawl = false;
    server.releaseStalls();
    EXPECT_EQ(u.startDownload(), 0);
    u.waitForTask();
    EXPECT_EQ(u.state, Vexa::Finished);
    EXPECT_EQ(install.read("tmp/slow.bin"), content);
    bool resumed = false;
    for (const Request& r : server.requests())
        resumed = resumed || (r.path() == "/pkg2/slow.bin" &&
                              r.header("Range").value_or("") == "bytes=50000-");
    EXPECT_TRUE(resumed);
}

// The list's sizes bound what a file may be: a size that overstates a file
// still installs it; one that understates it refuses the file as invalid,
// with nothing of it kept.
TEST_F(FaultTest, ListSizesBoundTheFiles) {
    const std::string a(5000, 'a'), b(7000, 'b'), c(100, 'c');
    struct Case {
        const char* name;
        std::string aSize, cSize;
        bool packed;  // served with .gz forms
        bool finished;
    } cases[] = {
        {"overstated", "900000", "100", true, true},
        {"understated, packed", "1", "100", true, false},
        {"understated, plain", "1", "100", false, false},
        {"negative", "5000", "-50", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Package p("pkg2", 2);
        p.publish({{"b.bin", b, false, !k.packed},
                   {"a.bin", a, false, !k.packed},
                   {"c.bin", c, false, !k.packed}});
        p.site.write("pkg2/file.lst", "version=2\nMD5,Size,Path\n" + md5Text(b) + ",7000,b.bin\n" +
                                          md5Text(a) + "," + k.aSize + ",a.bin\n" + md5Text(c) +
                                          "," + k.cSize + ",c.bin\n");
        ScriptServer server(ca.server(), p.site.path());
        TempDir install;
        Vexa::Updater u;
        runTask(u, install, server);
        EXPECT_EQ(u.state, k.finished ? Vexa::Finished : Vexa::Failed);
        EXPECT_LE(u.getProgress(), 100.0f);
        EXPECT_EQ(install.read("tmp/b.bin"), b);
        if (k.finished) {
            EXPECT_EQ(install.read("tmp/a.bin"), a);
            EXPECT_EQ(install.read("tmp/c.bin"), c);
            continue;
        }
        EXPECT_EQ(u.lastError, 12);
        for (const auto& e : fs::recursive_directory_iterator(install.path())) {
            const std::string name = e.path().filename().string();
            // Valid files fetched beside the refused one stay for the next run.
            const bool aValid = k.aSize == "5000";  // then c.bin is the refused one
            EXPECT_TRUE(name == "tmp" || name == "b.bin" || name == "file.lst" ||
                        (aValid ? name == "a.bin" : name == "c.bin"))
                << name;
        }
    }
}
