#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"
#include "session/install_session.h"
#include "session/installer_rules.h"
#include "startup/product.h"
#include "startup/release_keys.h"
#include "tests/support/script_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tests/update/package_fixture.h"

namespace fs = std::filesystem;
using namespace Vexa;
using namespace vexa::test;
using VexaTest::Package;
using VexaTest::PackageEntry;

namespace {

// A front end that records what it is asked to show, answers questions from
// a script, and lets the test run the posted events on its own thread.
class FakeView : public ProgressView {
public:
    std::vector<std::string> log;  // texts as UTF-8
    std::deque<bool> answers;      // for askOkCancel; Cancel when empty
    std::function<void()> duringQuestion;
    std::function<void(const std::string&)> onStatus;  // gets each status line (UTF-8)
    bool closed = false;
    bool deliverTwice = false;
    int bar = -1;

    void setStatusText(const std::string& t) override {
        log.push_back("status " + utf8(t));
        if (onStatus) onStatus(utf8(t));
    }
    void reportRefusedFolder(const std::string& why) override { log.push_back("refused " + why); }
    void setBarPosition(int p) override { bar = p; }
    bool askOkCancel(const std::string& t) override {
        log.push_back("ask " + utf8(t));
        if (duringQuestion) duringQuestion();
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void showMessage(const std::string& t, Outcome) override {
        log.push_back("message " + utf8(t));
    }
    void showAnimation(const std::string& p) override { log.push_back("animation " + p); }
    void postProgress() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++posts;
        cv.notify_all();
    }
    void closeWindow() override {
        closed = true;
        log.push_back("close");
    }

    // Delivers posted events to the session until the window closes.
    void pump(InstallSession& session) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return posts > 0; }))
                continue;
            --posts;
            lock.unlock();
            session.OnInstallProgress();
            // A message may be delivered after the state it was posted for
            // has passed (a restart in between): deliver each one twice.
            if (deliverTwice) session.OnInstallProgress();
        }
        ASSERT_TRUE(closed) << "the window never closed";
    }
    int pendingPosts() {
        std::lock_guard<std::mutex> lock(mutex);
        return posts;
    }

    static std::string utf8(const std::string& gbk) { return platform::gbkToUtf8(gbk); }

private:
    std::mutex mutex;
    std::condition_variable cv;
    int posts = 0;
};

// The package's setup program: records its argument and working folder.
const char* const kSetupScript =
    "#!/bin/sh\necho \"$1\" > \"$PWD/setup-args.txt.tmp\"\npwd >> \"$PWD/setup-args.txt.tmp\"\n"
    "mv \"$PWD/setup-args.txt.tmp\" \"$PWD/setup-args.txt\"\n";

bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 1500 && !ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ready();
}

std::string waitForFile(const TempDir& dir, const std::string& name) {
    for (int i = 0; i < 500 && !fs::exists(dir.file(name)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(dir.file(name)) ? dir.read(name) : std::string("(missing)");
}

// Sets up a session of the update role over `folder`, fetching package pkg2 from server.
void configureUpdate(InstallSession& session, const std::string& folder, ScriptServer& server) {
    session.SetInstallDir(folder + "/");
    session.SetPackageInfo(server.baseUrl(), "pkg2", server.url("pkg2/file.lst"));
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest() { store.install(ca.caCertFile()); }

    // Version 2 of a small package; version 1 is installed.
    void publishVersion2() {
        package.publish({{"bin", "", true},
                         {"bin/app.dat", "new app"},
                         {"notes.txt", "same"},
                         {"ZOVovED.exe", kSetupScript},
                         {"lib/added.txt", "added in 2"}});
        install.write("bin/app.dat", "old app");
        install.write("notes.txt", "same");
        install.write("file.lst", "version=1\nMD5,Size,Path\n");
        // A stale download that is not part of this update must not be copied.
        install.write("tmp/notes.txt", "stale copy in the download folder");
        install.write("tmp/leftover.bin.download_cfg", "record of an old transfer");
    }

    // One whole update-role session over the installation, to its end.
    // `failedFile` receives what the session names as the failure's file.
    void runUpdate(FakeView& view, ScriptServer& server, std::string* failedFile = nullptr) {
        InstallSession session(view, kRunUpdate, {});
        configureUpdate(session, install.path(), server);
        ASSERT_TRUE(session.StartUpdate());
        view.pump(session);
        session.shutdown();
        if (failedFile) *failedFile = session.failedFile();
    }

    TestCa ca;
    ScopedTrustStore store;
    Package package{"pkg2", 2};
    TempDir install;
    RunContext context;  // first installations ask the version here
};

}  // namespace

TEST_F(SessionTest, UpdateCopiesExactlyWhatChangedAndStartsTheSetup) {
    publishVersion2();
    // Copies an interrupted finish left beside installed files go.
    install.write("bin/app.dat.vexa-copy-a1B2c3", "half a copy");
    // What earlier runs left in the download folder serves no later run once
    // this release is installed: the partial packed form of a file that then
    // came as a patch, a patch, a file that failed its digest; a link there
    // is removed, not followed.
    install.write("tmp/bin/app.dat.gz", "partial");
    install.write("tmp/bin/app.dat.gz.download_cfg", "record");
    install.write("tmp/notes.txt.vexa-patch", "patch");
    install.write("tmp/old/failed.bin", "failed its digest");
    TempDir outside;
    const std::string theirs = outside.write("theirs.txt", "kept");
    fs::create_symlink(outside.path(), install.file("tmp/outside"));
    ScriptServer server(ca.server(), package.site.path());
    FakeView view;
    ASSERT_NO_FATAL_FAILURE(runUpdate(view, server));
    EXPECT_EQ(install.read("bin/app.dat"), "new app");
    EXPECT_EQ(install.read("lib/added.txt"), "added in 2");
    EXPECT_EQ(install.read("notes.txt"), "same");  // the stale copy stayed in tmp
    EXPECT_EQ(install.read("file.lst"), package.list);
    EXPECT_FALSE(fs::exists(install.file("leftover.bin.download_cfg")));
    EXPECT_FALSE(fs::exists(install.file("bin/app.dat.vexa-copy-a1B2c3")));
    EXPECT_FALSE(fs::exists(install.file("LoginSource.txt")));
    EXPECT_TRUE(fs::is_directory(install.file("tmp")));  // kept after an update, empty
    for (const auto& e : fs::directory_iterator(install.file("tmp")))
        ADD_FAILURE() << "left in the download folder: " << e.path();
    EXPECT_EQ(readFile(theirs), "kept");
    EXPECT_EQ(waitForFile(install, "setup-args.txt"), "VEXA_setup1\n" + install.path() + "\n");
    EXPECT_EQ(view.bar, 100);
    ASSERT_GE(view.log.size(), 4u);
    EXPECT_EQ(view.log[0], "status 正在进行文件检测中……");
    EXPECT_EQ(view.log[1], "animation " + install.path() + "/play.gif");
    EXPECT_EQ(view.log[view.log.size() - 2], "status 下载已经完成……进度：100%");
    EXPECT_EQ(view.log.back(), "close");
}

// A copy that cannot be completed is said, and the setup program is not
// started over the half-copied installation, which still names version 1.
TEST_F(SessionTest, FailedCopyIsToldAndTheSetupNotStarted) {
    publishVersion2();
    TempDir outside;
    fs::create_directory_symlink(outside.path(), install.file("lib"));  // leads the copy out
    ScriptServer server(ca.server(), package.site.path());
    FakeView view;
    std::string failed;
    ASSERT_NO_FATAL_FAILURE(runUpdate(view, server, &failed));
    EXPECT_EQ(failed, "lib/added.txt");
    EXPECT_FALSE(fs::exists(outside.file("added.txt")));
    EXPECT_TRUE(fs::exists(install.file("tmp/lib/added.txt")));  // kept for the next run
    EXPECT_EQ(install.read("file.lst"), "version=1\nMD5,Size,Path\n");
    ASSERT_GE(view.log.size(), 2u);
    EXPECT_EQ(view.log[view.log.size() - 2], "message 磁盘读写错误.");
    EXPECT_EQ(view.log.back(), "close");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(300));  // a started setup would have written
    EXPECT_FALSE(fs::exists(install.file("setup-args.txt")));
}

// Another process swaps the checked installation folder for one of its own
// (a folder, or a link to a folder elsewhere) after the check, while the
// files arrive: the swapped-in folder receives no file, its program is not
// started, and the user is told the folder is unsafe.
TEST_F(SessionTest, AFolderSwappedAfterTheCheckReceivesNothingAndStartsNothing) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link to a folder elsewhere" : "another folder");
        TempDir root, elsewhere;
        install.write("bin/app.dat", "old app");
        publishVersion2();
        const std::string dir = root.file("VEXA"), moved = root.file("VEXA.moved");
        fs::rename(install.path(), dir);
        elsewhere.write("ZOVovED.exe", "#!/bin/sh\ntouch \"$PWD/planted-ran\"\n");
        ::chmod(elsewhere.file("ZOVovED.exe").c_str(), 0755);
        const std::string swap = "mv " + dir + " " + moved + " && " +
                                 (link ? "ln -s " + elsewhere.path() + " " + dir
                                       : "cp -a " + elsewhere.path() + " " + dir);
        ScriptServer server(ca.server(), package.site.path());
        FakeView view;
        view.onStatus = [&](const std::string& text) {
            // Once every file arrived, right before the copy.
            if (text.find("下载已经完成") != std::string::npos) {
                ASSERT_EQ(std::system(swap.c_str()), 0);
            }
        };
        {
            InstallSession session(view, kRunUpdate, {});
            configureUpdate(session, dir, server);
            ASSERT_TRUE(session.StartUpdate());
            view.pump(session);
            session.shutdown();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a started program writes
        EXPECT_FALSE(fs::exists(elsewhere.file("planted-ran")));
        EXPECT_FALSE(fs::exists(dir + "/planted-ran"));
        EXPECT_FALSE(fs::exists(dir + "/lib")) << "a file of the package reached the new folder";
        EXPECT_FALSE(fs::exists(elsewhere.file("lib")));
        // The checked folder keeps its old installation, whole.
        EXPECT_EQ(readFile(moved + "/bin/app.dat"), "old app");
        EXPECT_EQ(readFile(moved + "/file.lst"), "version=1\nMD5,Size,Path\n");
        ASSERT_GE(view.log.size(), 3u);
        EXPECT_EQ(view.log[view.log.size() - 3].rfind("refused " + dir + ": it was replaced", 0),
                  0u)
            << view.log[view.log.size() - 3];
        EXPECT_EQ(view.log.back(), "close");
        // The fixture's folder is back for the next case.
        fs::remove_all(install.path());
        fs::rename(moved, install.path());
    }
}

// Another process swaps the checked folder for a folder of links into the
// user's documents (the installation, or its download folder once the task
// began): what the run writes goes into the folders it checked and holds,
// and nothing is written through the links.
TEST_F(SessionTest, AFolderSwappedForLinksAfterTheCheckGetsNothingThroughThem) {
    package.site.write("SJSM/play.gif", "GIF89a not really");
    package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    ScriptServer server(ca.server());
    // The files wait for the swap, so that a task quicker than the window's
    // events cannot end before it.
    std::atomic<bool> swapDone{false};
    server.setHandler([&](const Request& q) {
        if (q.path() == "/update_check/update_info.php") {
            return Reply::make(200, "TargetVersion=2\r\nBaseURL=" + server.baseUrl() +
                                        "\r\nPackageDir=pkg2\r\nFileListURL=" +
                                        server.url("pkg2/file.lst") + "\r\n");
        }
        if (q.path().find("/pkg2/app.dat") == 0)
            for (int i = 0; i < 1000 && !swapDone; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server.fileReply(q, package.site.path());
    });
    context.updateCheckUrl = server.url("update_check/update_info.php");
    for (const bool downloadFolder : {false, true}) {
        SCOPED_TRACE(downloadFolder ? "the download folder swapped" : "the installation swapped");
        TempDir root, documents, links;
        documents.write("report.txt", "mine");
        for (const char* name : {"needInfo.lst", "LoginSource.txt", "play.gif", ".vexa-release",
                                 ".vexa-identity", "file.lst", "app.dat", "ZOVovED.exe"})
            fs::create_symlink(documents.file("report.txt"), links.file(name));
        fs::create_directory_symlink(documents.path(), links.file("tmp"));
        const std::string dir = root.file("VEXA"), moved = root.file("VEXA.moved");
        fs::create_directories(dir);
        const std::string swap =
            downloadFolder ? "mv " + dir + "/tmp " + dir + "/tmp.moved && ln -s " +
                                 documents.path() + " " + dir + "/tmp"
                           : "mv " + dir + " " + moved + " && ln -s " + links.path() + " " + dir;
        // Once the task began (checking, or already fetching: the window
        // sees the last of the task's states), or while the server is asked.
        const std::vector<std::string> when =
            downloadFolder ? std::vector<std::string>{"本地文件检测中", "文件正在下载中"}
                           : std::vector<std::string>{"正在连接服务器"};
        FakeView view;
        bool swapped = false;
        swapDone = false;
        view.onStatus = [&](const std::string& text) {
            for (const std::string& w : when)
                if (!swapped && text.find(w) != std::string::npos) {
                    swapped = true;
                    ASSERT_EQ(std::system(swap.c_str()), 0);
                    swapDone = true;
                }
        };
        {
            InstallSession session(view, kRunInstall, context);
            session.SetInstallDir(dir + "/");
            ASSERT_TRUE(session.StartUpdate());
            view.pump(session);
        }
        EXPECT_TRUE(swapped);
        EXPECT_EQ(documents.read("report.txt"), "mine");
        std::vector<std::string> inDocuments;
        for (const auto& entry : fs::directory_iterator(documents.path()))
            inDocuments.push_back(entry.path().filename().string());
        EXPECT_EQ(inDocuments, std::vector<std::string>{"report.txt"});
        if (downloadFolder) {
            // The held download folder served the copy: the run ends as usual.
            EXPECT_EQ(readFile(dir + "/app.dat"), "app");
            EXPECT_EQ(waitForFile(root, "VEXA/setup-args.txt"), "VEXA_setup3\n" + dir + "\n");
        } else {
            // The checked folder got what the run wrote; the last copy and
            // the setup program were refused.
            EXPECT_NE(readFile(moved + "/needInfo.lst").find("source=7"), std::string::npos);
            EXPECT_EQ(readFile(moved + "/tmp/app.dat"), "app");
            EXPECT_EQ(readFile(moved + "/play.gif"), "GIF89a not really");
            EXPECT_FALSE(fs::exists(moved + "/app.dat"));
            ASSERT_GE(view.log.size(), 3u);
            EXPECT_EQ(
                view.log[view.log.size() - 3].rfind("refused " + dir + ": it was replaced", 0), 0u)
                << view.log[view.log.size() - 3];
        }
    }
}

TEST_F(SessionTest, FirstInstallationChecksTheVersionItself) {
    package.site.write("SJSM/play.gif", "GIF89a not really");
    package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    package.site.write(
        "update_check/update_info.php",
        "TargetVersion=2\r\nBaseURL=BASE\r\nPackageDir=pkg2\r\nFileListURL=LIST\r\n");
    ScriptServer server(ca.server());
    server.setHandler([&](const Request& q) {
        if (q.path() == "/update_check/update_info.php") {
            return Reply::make(200, "TargetVersion=2\r\nBaseURL=" + server.baseUrl() +
                                        "\r\nPackageDir=pkg2\r\nFileListURL=" +
                                        server.url("pkg2/file.lst") + "\r\n");
        }
        return server.fileReply(q, package.site.path());
    });
    context.updateCheckUrl = server.url("update_check/update_info.php");
    FakeView view;
    {
        InstallSession session(view, kRunInstall, context);
        session.SetInstallDir(install.path() + "/VEXA/");
        fs::create_directories(install.file("VEXA"));
        ASSERT_TRUE(session.StartUpdate());
        view.pump(session);
    }
    EXPECT_EQ(install.read("VEXA/app.dat"), "app");
    EXPECT_EQ(install.read("VEXA/play.gif"), "GIF89a not really");
    EXPECT_EQ(install.read("VEXA/LoginSource.txt"), "7");
    EXPECT_NE(install.read("VEXA/needInfo.lst").find("\r\r\nsource=7\r\r\n"), std::string::npos);
    EXPECT_EQ(waitForFile(install, "VEXA/setup-args.txt"),
              "VEXA_setup3\n" + install.path() + "/VEXA\n");
    // The list was judged once, before the picture, and fetched once.
    const std::vector<Request> requests = server.requests();
    size_t list = requests.size(), picture = requests.size(), lists = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].path() == "/pkg2/file.lst" && lists++ == 0) list = i;
        if (requests[i].path() == "/SJSM/play.gif" && picture == requests.size()) picture = i;
    }
    EXPECT_EQ(lists, 1u);
    EXPECT_LT(list, picture);

    // A server whose release is not signed gets no picture written.
    if (VexaTest::developmentReleaseKey()) {
        fs::remove(package.site.file("pkg2/file.lst.minisig"));
        TempDir other;
        FakeView refused;
        InstallSession session(refused, kRunInstall, context);
        session.SetInstallDir(other.path() + "/VEXA/");
        fs::create_directories(other.file("VEXA"));
        session.StartUpdate();
        refused.pump(session);
        EXPECT_FALSE(fs::exists(other.file("VEXA/play.gif")));
        EXPECT_EQ(refused.log.back(), "close");
    }
}

// A picture larger than the release names is refused: asked once, not kept,
// and the installation goes on.
TEST_F(SessionTest, APictureTheReleaseRefusesIsAskedOnce) {
    // Only a signed release names its pictures' sizes.
    if (!VexaTest::developmentReleaseKey()) GTEST_SKIP() << "no release key in this build";
    package.site.write("SJSM/play.gif", "GIF89a named");
    package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    package.site.write("SJSM/play.gif", "GIF89a larger than the release names");
    ScriptServer server(ca.server());
    server.setHandler([&](const Request& q) {
        if (q.path() == "/update_check/update_info.php")
            return Reply::make(200, "TargetVersion=2\r\nBaseURL=" + server.baseUrl() +
                                        "\r\nPackageDir=pkg2\r\nFileListURL=" +
                                        server.url("pkg2/file.lst") + "\r\n");
        return server.fileReply(q, package.site.path());
    });
    context.updateCheckUrl = server.url("update_check/update_info.php");
    FakeView view;
    {
        InstallSession session(view, kRunInstall, context);
        session.SetInstallDir(install.path() + "/VEXA/");
        fs::create_directories(install.file("VEXA"));
        ASSERT_TRUE(session.StartUpdate());
        view.pump(session);
    }
    EXPECT_EQ(install.read("VEXA/app.dat"), "app");
    EXPECT_FALSE(fs::exists(install.file("VEXA/play.gif")));
    size_t asked = 0;
    for (const Request& r : server.requests()) asked += r.path() == "/SJSM/play.gif";
    EXPECT_EQ(asked, 1u);
}

TEST_F(SessionTest, TakeoverWritesTheLoginSource) {
    package.publish({{"ZOVovED.exe", kSetupScript}});
    ScriptServer server(ca.server(), package.site.path());
    FakeView view;
    InstallSession session(view, kRunTakeover, context);
    session.SetInstallDir(install.path());  // no trailing separator
    session.SetPackageInfo(server.baseUrl(), "pkg2", server.url("pkg2/file.lst"));
    EXPECT_EQ(session.downloadFolder(), install.path() + "/tmp");
    EXPECT_EQ(session.copyDestination(), install.path());
    ASSERT_TRUE(session.StartUpdate());
    view.pump(session);
    EXPECT_EQ(install.read("LoginSource.txt"), "7");
    EXPECT_EQ(waitForFile(install, "setup-args.txt"), "VEXA_setup2\n" + install.path() + "\n");
}

TEST_F(SessionTest, StartFailures) {
    {
        FakeView view;
        InstallSession session(view, kRunInstall, context);
        EXPECT_TRUE(session.StartUpdate());  // the window stays, idle
        EXPECT_EQ(view.log, (std::vector<std::string>{"message 路径异常！"}));
        EXPECT_TRUE(session.updater().taskIdle());
    }
    ScriptServer server(ca.server());
    context.updateCheckUrl = server.url("update_check/update_info.php");
    for (auto [reply, text] :
         {std::pair<Reply, std::string>{Reply::make(200, "TargetVersion=0\n"), "正常"},
          // A refusal is the server's, not the network's.
          {Reply::make(503, ""), "HTTP服务器报错(返回200以外的值)."}}) {
        server.enqueue(reply);
        FakeView view;
        InstallSession session(view, kRunInstall, context);
        session.SetInstallDir(install.path() + "/");
        EXPECT_FALSE(session.StartUpdate());
        EXPECT_EQ(view.log, (std::vector<std::string>{"status 正在连接服务器，检测最新版本……",
                                                      "message " + text, "close"}));
    }
}

TEST_F(SessionTest, SecondUpdaterOnTheSameFolderIsRefused) {
    package.publish({{"a.txt", "a"}});
    ScriptServer server(ca.server(), package.site.path());
    server.setHandler([&](const Request& q) {
        return server.fileReply(q, package.site.path()).stallBefore(std::chrono::milliseconds(300));
    });
    FakeView first, second;
    InstallSession running(first, kRunUpdate, {}), other(second, kRunUpdate, {});
    for (InstallSession* s : {&running, &other}) {
        configureUpdate(*s, install.path(), server);
    }
    ASSERT_TRUE(running.StartUpdate());
    EXPECT_FALSE(other.StartUpdate());
    EXPECT_EQ(second.log,
              (std::vector<std::string>{
                  "message 另一个Vexa升级程序正在使用此安装目录，请等待它结束后再试！", "close"}));
    running.shutdown();
    InstallSession later(second, kRunUpdate, {});  // the lock went with the first session's end
    configureUpdate(later, install.path(), server);
    EXPECT_TRUE(later.StartUpdate());
}

TEST_F(SessionTest, DownloadingPostsAreThrottledOtherStatesNot) {
    FakeView view;
    uint32_t now = 100000;
    InstallSession session(view, kRunInstall, {}, [&] { return now; });
    // One second of chunks every 10 ms.
    for (int i = 0; i < 100; ++i, now += 10)
        InstallSession::InstallProgressCallback(Downloading, kEventBytes, 0, 0, &session);
    EXPECT_LE(view.pendingPosts(), 7);
    EXPECT_GE(view.pendingPosts(), 6);
    const int before = view.pendingPosts();
    InstallSession::InstallProgressCallback(Finished, kEventEnd, -1, 0, &session);
    EXPECT_EQ(view.pendingPosts(), before + 1);
    EXPECT_EQ(session.lastEvent().state, Finished);
}

TEST_F(SessionTest, NetworkFailureAskedOnceThenRetriedOrClosed) {
    const std::string big(300000, 'x');
    package.publish({{"big.bin", big, false, true}, {"ZOVovED.exe", kSetupScript}});
    for (bool retry : {false, true}) {
        ScriptServer server(ca.server());
        server.cutFirstGet(package.site.path(), "/pkg2/big.bin", 1000);
        TempDir folder;
        // The installed application, which a declined retry starts.
        folder.write("OstrelKX.exe",
                     "#!/bin/sh\necho \"$1\" > started.tmp && mv started.tmp started\n");
        fs::permissions(folder.file("OstrelKX.exe"), fs::perms::owner_all);
        FakeView view;
        InstallSession session(view, kRunUpdate, {});
        session.updater().retryCount = 0;
        configureUpdate(session, folder.path(), server);
        if (retry) view.answers = {true};
        view.deliverTwice = true;
        // A queued message arriving while the question is open is ignored.
        view.duringQuestion = [&] { session.OnInstallProgress(); };
        ASSERT_TRUE(session.StartUpdate());
        view.pump(session);
        int questions = 0;
        for (auto& line : view.log) questions += line.rfind("ask ", 0) == 0;
        EXPECT_EQ(questions, 1) << retry;
        EXPECT_NE(std::find(view.log.begin(), view.log.end(),
                            "ask 请检查您的网络是否正常！,选择重试继续运行软件等待，否则退出"),
                  view.log.end());
        if (retry) {
            EXPECT_EQ(folder.read("big.bin"), big);
        } else {
            EXPECT_FALSE(fs::exists(folder.file("big.bin")));
            EXPECT_EQ(view.log.back(), "close");
            EXPECT_EQ(waitForFile(folder, "started"), "KXStart\n");
        }
    }
}

TEST_F(SessionTest, OtherFailuresNameTheFileAndTheReasonInChinese) {
    package.publish({{"a.txt", "a"}});
    ScriptServer server(ca.server());
    server.setHandler([&](const Request& q) {
        if (q.path().find("a.txt") != std::string::npos) return Reply::make(503, "");
        return server.fileReply(q, package.site.path());
    });
    FakeView view;
    InstallSession session(view, kRunUpdate, {});
    session.updater().retryCount = 0;
    configureUpdate(session, install.path(), server);
    ASSERT_TRUE(session.StartUpdate());
    view.pump(session);
    EXPECT_NE(
        std::find(view.log.begin(), view.log.end(),
                  "ask a.txt 下载失败：HTTP服务器报错(返回200以外的值)（错误码 = 15）。是否重试？"),
        view.log.end());
}

TEST(FailureActions, BufferFaultsAreRetriedSilentlyThreeTimesInARow) {
    struct NoView : ProgressView {
        void setStatusText(const std::string&) override {}
        void setBarPosition(int) override {}
        bool askOkCancel(const std::string&) override { return false; }
        void showMessage(const std::string&, Outcome) override {}
        void showAnimation(const std::string&) override {}
        void postProgress() override {}
        void closeWindow() override {}
    } view;
    InstallSession session(view, kRunInstall, {});
    using A = InstallSession::FailureAction;
    const std::pair<int, A> sequence[] = {
        {13, A::RetrySilently}, {13, A::RetrySilently}, {13, A::RetrySilently}, {13, A::Ask},
        {13, A::RetrySilently}, {11, A::Ask},           {13, A::RetrySilently}, {15, A::Ask}};
    for (auto [code, action] : sequence) EXPECT_EQ(session.nextFailureAction(code), action) << code;
}

TEST_F(SessionTest, LateDownloadingMessageAfterFinishedRunsTheFinishOnce) {
    package.publish({{"ZOVovED.exe", kSetupScript}});
    ScriptServer server(ca.server(), package.site.path());
    FakeView view;
    InstallSession session(view, kRunUpdate, {});
    configureUpdate(session, install.path(), server);
    ASSERT_TRUE(session.StartUpdate());
    session.updater().waitForTask();  // finished; its messages are still queued
    ASSERT_EQ(session.lastEvent().state, Finished);
    for (int i = 0; i < 3; ++i) session.OnInstallProgress();
    EXPECT_EQ(std::count(view.log.begin(), view.log.end(), "close"), 1);
    EXPECT_TRUE(session.finishHandled());
}

TEST(InstallerRules, FolderSuffixes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/dorlamenko/Vexa/", "/home/u/dorlamenko/Vexa/VEXA/"},
        {"/opt/apps", "/opt/apps/VEXA/"},
        {"/", "/VEXA/"},
        {"E:\\x\\", "E:\\x\\VEXA/"},
        {"", "/VEXA/"},
    };
    for (auto [folder, dir] : cases) EXPECT_EQ(installDirForFolder(folder), dir) << folder;
    EXPECT_EQ(defaultInstallFolder(), platform::homeDirectory() + "/dorlamenko/Vexa/");
    const std::string agreement = platform::gbkToUtf8(agreementText());
    EXPECT_EQ(agreement.rfind(std::string(37, ' '), 0), 0u);
    EXPECT_EQ(std::count(agreement.begin(), agreement.end(), '\n'), 39);
    EXPECT_NE(agreement.substr(agreement.size() - 2), "\r\n");
}

TEST(InstallerRules, FolderPreparation) {
    TempDir dir;
    EXPECT_TRUE(prepareInstallFolder(dir.file("a/b/VEXA/")));
    EXPECT_TRUE(fs::is_directory(dir.file("a/b/VEXA")));
    dir.write("file", "x");
    EXPECT_FALSE(prepareInstallFolder(dir.file("file/VEXA/")));
}

TEST_F(SessionTest, FailedFirstInstallationLeavesNoFoldersItMade) {
    ScriptServer server(ca.server());
    context.updateCheckUrl = server.url("update_check/update_info.php");
    server.enqueue(Reply::make(503, ""));
    const std::string dir = install.file("new/place/VEXA/");
    std::vector<std::string> created;
    ASSERT_TRUE(prepareInstallFolder(dir, &created));
    EXPECT_EQ(created, (std::vector<std::string>{install.file("new"), install.file("new/place"),
                                                 install.file("new/place/VEXA")}));
    {
        FakeView view;
        InstallSession session(view, kRunInstall, context);
        session.SetInstallDir(dir);
        session.SetCreatedFolders(created);
        EXPECT_FALSE(session.StartUpdate());
        EXPECT_FALSE(fs::exists(install.file("new")));  // gone before the message's window closed
    }
    EXPECT_TRUE(fs::is_directory(install.path()));  // it was there before

    // Quitting while the server is asked in the background: the same, and
    // the part of the animation fetched so far (after the release was
    // accepted) goes with the folder.
    package.site.write("SJSM/play.gif", std::string(100000, 'g'));  // the release names it
    package.publish({{"app.dat", "app"}});
    server.setHandler([&](const Request& q) {
        if (q.path() == "/update_check/update_info.php")
            return Reply::make(200, "TargetVersion=2\r\nBaseURL=" + server.baseUrl() +
                                        "\r\nPackageDir=pkg2\r\nFileListURL=" +
                                        server.url("pkg2/file.lst") + "\r\n");
        if (q.path().rfind("/pkg2/", 0) == 0) return server.fileReply(q, package.site.path());
        return Reply::make(200, std::string(100000, 'g')).stallAfter(5000, Reply::kForever);
    });
    ASSERT_TRUE(prepareInstallFolder(dir, &created));
    {
        FakeView view;
        InstallSession session(view, kRunInstall, context);
        session.SetInstallDir(dir);
        session.SetCreatedFolders(created);
        EXPECT_TRUE(session.StartUpdate(InstallSession::StartStyle::Background));
        EXPECT_TRUE(session.taskRunning());
        ASSERT_TRUE(eventually([&] { return fs::exists(dir + kAnimationPicture); }));
        session.requestStop();
        ASSERT_TRUE(eventually([&] { return !session.taskRunning(); }));
        session.shutdown();
        EXPECT_EQ(view.log,
                  std::vector<std::string>{"status " + FakeView::utf8(SessionText::kAskingServer)});
    }
    EXPECT_FALSE(fs::exists(install.file("new")));

    // Anything inside keeps the folder, and everything it holds.
    ASSERT_TRUE(prepareInstallFolder(dir, &created));
    install.write("new/place/keep.txt", "mine");
    removeEmptyFolders(created);
    EXPECT_EQ(install.read("new/place/keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(install.file("new/place/VEXA")));
}

// The release judged at start-up is the one installed: a server that answers
// a second fetch of the list with another validly signed list (a higher
// version, or the same version with other files) is never asked, and only
// the judged files arrive.
TEST_F(SessionTest, OnlyTheReleaseJudgedAtStartIsInstalled) {
    const Vexa::SigningKey* key = VexaTest::developmentReleaseKey();
    if (!key) GTEST_SKIP() << "this build has no development release key";
    publishVersion2();
    const std::string judged = package.list;
    const std::string judgedSignature = package.site.read("pkg2/file.lst.minisig");
    struct Case {
        const char* name;
        int32_t version;
    } cases[] = {{"a higher version", 3}, {"the same version with other files", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The other list: validly signed, naming a file of its own.
        const std::string other = "version=" + std::to_string(c.version) + "\nversion_str=x\n" +
                                  "MD5,Size,Path\n" + VexaTest::md5Text("planted") +
                                  ",7,planted.txt\n";
        package.site.write("pkg2/planted.txt", "planted");
        const std::string otherSignature = VexaTest::signedListSignature(other, c.version, *key);
        int listFetches = 0;
        ScriptServer server(ca.server(), [&](const Request& q) {
            if (q.path() == "/update_check/update_info.php")
                return Reply::make(200, "TargetVersion=2\r\nBaseURL=" + server.baseUrl() +
                                            "\r\nPackageDir=pkg2\r\nFileListURL=" +
                                            server.url("pkg2/file.lst") + "\r\n");
            const bool first = listFetches == 0;
            if (q.path() == "/pkg2/file.lst") return Reply::make(200, first ? judged : other);
            if (q.path() == "/pkg2/file.lst.minisig") {
                ++listFetches;
                return Reply::make(200, first ? judgedSignature : otherSignature);
            }
            return server.fileReply(q, package.site.path());
        });

        // The start-up's check, as the update role makes it.
        Updater startup;
        startup.setReleaseKeys(builtInReleaseKeys());
        int32_t target = 0;
        std::string base, dir, list;
        ASSERT_EQ(startup.checkNewVersion(server.url("update_check/update_info.php"), 1, "RNVEXA",
                                          7, "", target, base, dir, list),
                  1);
        ASSERT_EQ(startup.checkRelease(base, list, install.path() + "/"), 0);
        RunContext runContext;
        runContext.installedVersion = 1;
        runContext.release = startup.acceptedRelease();
        ASSERT_TRUE(runContext.release);

        FakeView view;
        InstallSession session(view, kRunUpdate, runContext);
        configureUpdate(session, install.path(), server);
        ASSERT_TRUE(session.StartUpdate());
        view.pump(session);
        session.shutdown();

        EXPECT_EQ(install.read("file.lst"), judged);
        EXPECT_EQ(install.read("bin/app.dat"), "new app");
        EXPECT_FALSE(fs::exists(install.file("planted.txt")));
        int listGets = 0;
        for (const Request& q : server.requests())
            if (q.path() == "/pkg2/file.lst") ++listGets;
        EXPECT_EQ(listGets, 1);
        // The next case starts from version 1 again.
        install.write("bin/app.dat", "old app");
        install.write("file.lst", "version=1\nMD5,Size,Path\n");
        fs::remove(install.file(".vexa-release"));
        fs::remove_all(install.file("tmp"));
        fs::remove(install.file("lib/added.txt"));
    }
}
