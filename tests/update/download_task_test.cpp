#include <gtest/gtest.h>

#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "package_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace Vexa;
using namespace vexa::test;
using VexaTest::Package;
using VexaTest::PackageEntry;

namespace {

// True once every file holds bytes and its record exists (the transfers
// are under way), false after 30 s.
bool waitForBytes(const std::vector<std::string>& paths) {
    for (int i = 0; i < 3000; ++i) {
        bool all = true;
        for (const std::string& p : paths) {
            std::error_code ec;
            if (fs::file_size(p, ec) == 0 || ec || !fs::exists(p + ".download_cfg")) all = false;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Call {
    int32_t state, event, index, result;
    bool operator==(const Call& o) const {
        return state == o.state && event == o.event && index == o.index && result == o.result;
    }
};
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "(" << c.state << "," << c.event << "," << c.index << "," << c.result << ")";
}

// Records the callbacks without the byte events, which depend on chunking.
struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    int byteEvents = 0;
    std::vector<Call> all;  // byte events included
    std::vector<std::thread::id> threads;
    std::function<void(const Call&)> onCall;

    static void callback(int32_t s, int32_t e, int32_t i, int32_t r, void* user) {
        auto* self = static_cast<Recorder*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->all.push_back({s, e, i, r});
            self->threads.push_back(std::this_thread::get_id());
            if (e == kEventBytes) {
                ++self->byteEvents;
            } else {
                self->calls.push_back({s, e, i, r});
            }
        }
        if (self->onCall && e != kEventBytes) self->onCall({s, e, i, r});
    }
    std::vector<Call> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

class DownloadTaskTest : public ::testing::Test {
protected:
    DownloadTaskTest() { store.install(ca.caCertFile()); }

    void configure(Updater& u, const std::string& base, const std::string& listUrl) {
        u.setPath(install.path().c_str(), base.c_str(), package.dir.c_str(), listUrl.c_str(),
                  install.file("tmp").c_str());
        u.setCallback(&Recorder::callback, &recorder);
        fs::create_directories(install.file("tmp"));
    }
    // Runs one task to its end.
    void runTask(Updater& u) {
        ASSERT_EQ(u.startDownload(), 0);
        u.waitForTask();
    }

    TestCa ca;
    ScopedTrustStore store;
    Package package;
    TempDir install;
    Recorder recorder;
};

const std::vector<PackageEntry> kPackage = {
    {"readme.txt", "read me\n"},
    {"bin", "", true},
    {"bin/inner", "", true},
    {"bin/inner/tool.dat", std::string(300000, 't')},
    {"plain.cfg", "only plain", false, true},
    {"run.sh", "#!/bin/sh\necho hi\n"},
    {"deep/nested/auto.txt", "parents come from the path"},
};

}  // namespace

TEST_F(DownloadTaskTest, FreshPackageFromNginx) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    package.publish(kPackage);
    NginxServer nginx(package.site.path(), ca.server());
    Updater u;
    configure(u, nginx.baseUrl(), nginx.url(package.dir + "/file.lst"));
    runTask(u);

    EXPECT_EQ(u.state, Finished);
    EXPECT_EQ(u.lastError, 0);
    EXPECT_TRUE(u.taskIdle());
    EXPECT_TRUE(u.items.empty());
    for (const PackageEntry& e : kPackage) {
        if (e.folder) {
            EXPECT_TRUE(fs::is_directory(install.file("tmp/" + e.path))) << e.path;
        } else {
            EXPECT_EQ(install.read("tmp/" + e.path), e.content) << e.path;
        }
        EXPECT_FALSE(fs::exists(install.file("tmp/" + e.path + ".gz")));
        EXPECT_FALSE(fs::exists(install.file("tmp/" + e.path + ".download_cfg")));
        EXPECT_FALSE(fs::exists(install.file("tmp/" + e.path + ".gz.download_cfg")));
    }
    EXPECT_EQ(install.read("tmp/file.lst"), package.list);
    // Programs arrive runnable; data does not.
    const auto executable = [&](const char* name) {
        return (fs::status(install.file(name)).permissions() & fs::perms::owner_exec) !=
               fs::perms::none;
    };
    EXPECT_TRUE(executable("tmp/run.sh"));
    EXPECT_FALSE(executable("tmp/readme.txt"));

    std::vector<Call> expected = {{CheckingFiles, kEventBegin, 0, CheckingFiles},
                                  {Downloading, kEventBegin, 0, Downloading}};
    for (int i = 0; i < int(kPackage.size()); ++i) {
        expected.push_back({Downloading, kEventBegin, i, 0});
        expected.push_back({Downloading, kEventEnd, i, 0});
    }
    expected.push_back({Finished, kEventEnd, -1, 0});
    EXPECT_EQ(recorder.snapshot(), expected);
    EXPECT_GT(recorder.byteEvents, 0);
    uint32_t total = 0;
    for (auto& e : kPackage) total += uint32_t(e.content.size());
    EXPECT_EQ(u.totalBytes, total);
    EXPECT_EQ(u.doneBytes, total);
    EXPECT_FLOAT_EQ(u.getProgress(), 100.0f);
    // Every listed item is to be installed, the folders included.
    EXPECT_EQ(u.pendingInstall().size(), kPackage.size());
}

TEST_F(DownloadTaskTest, ValidFilesAreNotFetchedAgain) {
    package.publish({{"a.txt", "aaa"}, {"b.txt", "bbbb"}, {"c.txt", "cc"}});
    install.write("a.txt", "aaa");       // valid in the installation
    install.write("tmp/b.txt", "bbbb");  // valid among earlier downloads
    install.write("c.txt", "old");       // outdated
    ScriptServer server(ca.server(), package.site.path());
    Updater u;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(u);

    EXPECT_EQ(u.state, Finished);
    EXPECT_EQ(install.read("tmp/c.txt"), "cc");
    // One request per file fetched afresh (the list's packed form first:
    // this site has none).
    EXPECT_TRUE(server.checkRequests(
        {{"GET", "/pkg1/file.lst.gz"}, {"GET", "/pkg1/file.lst"}, {"GET", "/pkg1/c.txt.gz"}}));
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<Call>{{CheckingFiles, kEventBegin, 0, CheckingFiles},
                                 {Downloading, kEventBegin, 0, Downloading},
                                 {Downloading, kEventBegin, 2, 0},
                                 {Downloading, kEventEnd, 2, 0},
                                 {Finished, kEventEnd, -1, 0}}));
    EXPECT_EQ(u.doneBytes, 9u);
    // b is valid only in the download folder: it still has to be installed.
    ASSERT_EQ(u.pendingInstall().size(), 2u);
    EXPECT_EQ(u.pendingInstall()[0].path, "b.txt");
    EXPECT_EQ(u.pendingInstall()[1].path, "c.txt");
}

TEST_F(DownloadTaskTest, AllValidListMakesThreeCalls) {
    package.publish({{"a.txt", "aaa"}});
    install.write("a.txt", "aaa");
    ScriptServer server(ca.server(), package.site.path());
    TempDir logs;
    Updater u;
    u.setLogPath("task", "log", 0, logs.path().c_str(), false);
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(u);
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<Call>{{CheckingFiles, kEventBegin, 0, CheckingFiles},
                                 {Downloading, kEventBegin, 0, Downloading},
                                 {Finished, kEventEnd, -1, 0}}));
    EXPECT_NE(logs.read("task.log")
                  .find("status: 0(OK!)\n\tIn Vexa::Updater::executeDownload, line:985\n"
                        "\tMsg: 0 files need to download.\n"),
              std::string::npos);
}

TEST_F(DownloadTaskTest, WrongDigestFailsAfterSixAttempts) {
    package.publish(
        {{"good.txt", "good"},
         {"bad.bin", "actual bytes", false, false, VexaTest::md5Text("expected bytes")}});
    ScriptServer server(ca.server(), package.site.path());
    Updater u;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(u);

    EXPECT_EQ(u.state, Failed);
    EXPECT_EQ(u.lastError, 12);
    auto calls = recorder.snapshot();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], (Call{Downloading, kEventEnd, 1, 12}));
    EXPECT_EQ(calls.back(), (Call{Failed, kEventEnd, 1, 12}));
    int gets = 0;
    for (const Request& r : server.requests())
        gets += r.method == "GET" && r.target == "/pkg1/bad.bin.gz";
    EXPECT_EQ(gets, 6);
    // The list is kept for a restart.
    EXPECT_EQ(u.items.size(), 2u);
    EXPECT_EQ(u.fileListUrl, "");
}

TEST_F(DownloadTaskTest, RestartAfterFailureKeepsTheListAndWhatArrived) {
    package.publish({{"a.txt", "first"}, {"b.txt", "second"}});
    ScriptServer server(ca.server());
    bool brokenB = true;
    server.setHandler([&](const Request& q) {
        if (brokenB && q.path().rfind("/pkg1/b.txt", 0) == 0) return Reply::make(503, "down");
        return server.fileReply(q, package.site.path());
    });
    Updater u;
    u.retryCount = 0;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(u);
    EXPECT_EQ(u.state, Failed);
    EXPECT_EQ(u.lastError, 15);
    EXPECT_EQ(install.read("tmp/a.txt"), "first");

    brokenB = false;
    const size_t before = server.requestCount();
    // A refused answer leaves nothing partial behind to discard.
    EXPECT_EQ(u.clearPartialDownload(nullptr), 3);
    runTask(u);
    EXPECT_EQ(u.state, Finished);
    EXPECT_EQ(install.read("tmp/b.txt"), "second");
    for (size_t i = before; i < server.requests().size(); ++i) {
        EXPECT_NE(server.requests()[i].target, "/pkg1/file.lst");
        EXPECT_EQ(server.requests()[i].target.find("a.txt"), std::string::npos);
    }
}

TEST_F(DownloadTaskTest, ListFailuresAreReported) {
    ScriptServer server(ca.server());
    server.enqueue(Reply::make(404, "no list"));  // its packed form
    server.enqueue(Reply::make(404, "no list"));
    Updater u;
    configure(u, server.baseUrl(), server.url("pkg1/file.lst"));
    runTask(u);
    EXPECT_EQ(u.state, Failed);
    EXPECT_EQ(u.lastError, 11);
    EXPECT_TRUE(u.taskIdle());
    EXPECT_EQ(recorder.snapshot(), (std::vector<Call>{{Failed, kEventEnd, -1, 11}}));
    EXPECT_EQ(u.fileListUrl, server.url("pkg1/file.lst"));  // loaded again next time

    // No list at all: nothing could be installed, so the task fails.
    Updater empty;
    recorder.calls.clear();
    configure(empty, server.baseUrl(), "");
    runTask(empty);
    EXPECT_EQ(empty.state, Failed);
    EXPECT_EQ(empty.lastError, 4);
    EXPECT_EQ(recorder.snapshot(), (std::vector<Call>{{Failed, kEventEnd, -1, 4}}));
}

TEST_F(DownloadTaskTest, StopWithoutWaitBeforeTheFirstItem) {
    package.publish({{"a.txt", "a"}});
    ScriptServer server(ca.server(), package.site.path());
    Updater u;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    recorder.onCall = [&](const Call& c) {
        if (c.state == Downloading && c.event == kEventBegin && c.index == 0 && c.result == 3)
            u.stopDownload(false);
    };
    runTask(u);
    EXPECT_EQ(u.state, Stopped);
    EXPECT_EQ(u.lastError, 0);
    // No item was reported (a transfer may have run meanwhile: they start
    // at once, several at a time).
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<Call>{{CheckingFiles, kEventBegin, 0, CheckingFiles},
                                 {Downloading, kEventBegin, 0, Downloading}}));
}

// Closing the window during a long download must not wait for the file: the
// transfer in flight ends within about a second, keeps its resume point,
// and the next run continues from it.
TEST_F(DownloadTaskTest, StopWithWaitEndsTheTransferInFlightAndTheNextRunResumes) {
    const std::string big(4000000, 'B');
    package.publish({{"big.bin", big, false, true}, {"next.txt", "n"}});
    ScriptServer server(ca.server());
    std::atomic<bool> slow{true};
    server.setHandler([&](const Request& q) {
        Reply r = server.fileReply(q, package.site.path());
        if (q.method == "GET" && q.path() == "/pkg1/big.bin" && slow) r.trickle(200000);  // 20 s
        return r;
    });
    Updater u;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    std::mutex m;
    std::condition_variable cv;
    bool itemBegun = false;
    recorder.onCall = [&](const Call& c) {
        if (c.state == Downloading && c.event == kEventBegin && c.index == 0 && c.result == 0) {
            std::lock_guard<std::mutex> lock(m);
            itemBegun = true;
            cv.notify_all();
        }
    };
    ASSERT_EQ(u.startDownload(), 0);
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return itemBegun; });
    }
    EXPECT_EQ(u.startDownload(), 5);  // a task is running
    ASSERT_TRUE(waitForBytes({install.file("tmp/big.bin")}));
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(u.stopDownload(true), 0);
    // Far less than the 20 s the trickled file would take.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
    // The item under way was cut short with its bytes recorded (the next one
    // was fetched meanwhile, beside it), and no failure was reported.
    const auto partial = fs::file_size(install.file("tmp/big.bin"));
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, big.size());
    EXPECT_TRUE(fs::exists(install.file("tmp/big.bin.download_cfg")));
    EXPECT_EQ(u.state, Stopped);
    EXPECT_EQ(u.lastError, 0);

    EXPECT_TRUE(u.taskIdle());
    EXPECT_EQ(recorder.snapshot().back(), (Call{Downloading, kEventBegin, 0, 0}));

    // The next run continues from the recorded byte.
    slow = false;
    Updater next;
    configure(next, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(next);
    EXPECT_EQ(next.state, Finished);
    EXPECT_EQ(install.read("tmp/big.bin"), big);
    bool resumed = false;
    for (const Request& q : server.requests())
        if (q.method == "GET" && q.path() == "/pkg1/big.bin" && q.header("Range")) resumed = true;
    EXPECT_TRUE(resumed);
}

TEST_F(DownloadTaskTest, CutConnectionIsResumedByTheNextAttempt) {
    const std::string content(200000, 'r');
    package.publish({{"r.bin", content, false, true}});
    ScriptServer server(ca.server());
    server.cutFirstGet(package.site.path(), "/pkg1/r.bin", 70000);
    Updater u;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(u);
    EXPECT_EQ(u.state, Finished);
    EXPECT_EQ(install.read("tmp/r.bin"), content);
    std::vector<Request> ranged;
    for (const Request& r : server.requests())
        if (r.method == "GET" && r.path() == "/pkg1/r.bin") ranged.push_back(r);
    ASSERT_EQ(ranged.size(), 2u);
    EXPECT_FALSE(ranged[0].header("Range"));
    EXPECT_EQ(ranged[1].header("Range").value_or(""), "bytes=70000-");
}

TEST(DownloadProgress, SinglePrecisionPercent) {
    Updater u;
    EXPECT_EQ(u.getProgress(), 0.0f);
    u.totalBytes = 1000;
    u.doneBytes = 250;
    u.currentItemSize = 600;
    u.currentFileBytes = 250;
    EXPECT_FLOAT_EQ(u.getProgress(), 50.0f);
    // A server sending more than the list says never moves the bar past
    // the item's share, nor the whole past 100%.
    u.currentFileBytes = 1250;
    EXPECT_FLOAT_EQ(u.getProgress(), 85.0f);
    u.doneBytes = 990;
    EXPECT_FLOAT_EQ(u.getProgress(), 100.0f);
    u.totalBytes = 3;
    u.doneBytes = 1;
    u.currentFileBytes = 0;
    EXPECT_EQ(u.getProgress(), float(double(1.0f / 3.0f) * 100.0));
}

TEST(ItemDownload, FoldersAndPartialDownloads) {
    TempDir dir;
    Updater u;
    u.setPath(dir.path().c_str(), "b", "p", nullptr, nullptr);
    EXPECT_EQ(u.createDir(FileItem("", "sub/inner", "<DIR>", 0), dir.path()), 0);
    EXPECT_TRUE(fs::is_directory(dir.file("sub/inner")));
    EXPECT_EQ(u.createDir(FileItem("", "sub", "<DIR>", 0), dir.path()), 0);
    dir.write("file", "x");
    EXPECT_EQ(u.createDir(FileItem("", "file", "<DIR>", 0), dir.path()), 7);
    EXPECT_EQ(u.createDir(FileItem("", "file/below", "<DIR>", 0), dir.path()), 8);

    // Nothing begun yet: nothing is addressed, least of all the folder.
    EXPECT_EQ(u.clearPartialDownload(nullptr), 3);
    EXPECT_TRUE(fs::is_directory(dir.path()));

    // A failed attempt at a.dat makes it the current item.
    EXPECT_NE(
        u.downloadWithRetry(FileItem("https://127.0.0.1:1/a.dat", "a.dat", "x", 1), dir.path(), 0),
        0);
    for (const char* name : {"a.dat", "a.dat.download_cfg", "a.dat.gz", "a.dat.gz.download_cfg"})
        dir.write(name, "partial");
    EXPECT_EQ(u.clearPartialDownload(nullptr), 0);
    for (const char* name : {"a.dat", "a.dat.download_cfg", "a.dat.gz", "a.dat.gz.download_cfg"})
        EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    dir.write("a.dat", "no record beside it");
    EXPECT_EQ(u.clearPartialDownload(nullptr), 3);
    EXPECT_TRUE(fs::exists(dir.file("a.dat")));
}

TEST_F(DownloadTaskTest, FullDiskIsReportedAsADiskFault) {
    package.publish({{"big.bin", std::string(300000, 'f'), false, true}});
    ScriptServer server(ca.server(), package.site.path());
    Updater u;
    u.retryCount = 0;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    // Files may not grow beyond 100 kB for a moment: a disk that is full.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &small);
    runTask(u);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(u.state, Failed);
    EXPECT_EQ(u.lastError, 8);  // "Disk IO error.", not a network fault
}

// Several items in flight, answered out of order: the events still come one
// item after the other in list order, and progress never goes back.
TEST_F(DownloadTaskTest, ConcurrentItemsAreReportedInListOrder) {
    std::vector<PackageEntry> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back(
            {"f" + std::to_string(i) + ".bin", std::string(20000 + i, char('a' + i))});
    package.publish(entries);
    ScriptServer server(ca.server());
    server.setHandler([&](const Request& q) {
        Reply r = server.fileReply(q, package.site.path());
        // The first items answer last.
        if (q.method == "GET" && q.path().rfind("/pkg1/f", 0) == 0)
            r.stallBefore(std::chrono::milliseconds(50 * (8 - (q.path()[7] - '0'))));
        return r;
    });
    Updater u;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    float last = 0;
    bool backwards = false;
    recorder.onCall = [&](const Call&) {
        const float p = u.getProgress();
        if (p < last) backwards = true;
        last = p;
    };
    runTask(u);
    EXPECT_EQ(u.state, Finished);
    std::vector<Call> expected = {{CheckingFiles, kEventBegin, 0, CheckingFiles},
                                  {Downloading, kEventBegin, 0, Downloading}};
    for (int i = 0; i < 8; ++i) {
        expected.push_back({Downloading, kEventBegin, i, 0});
        expected.push_back({Downloading, kEventEnd, i, 0});
    }
    expected.push_back({Finished, kEventEnd, -1, 0});
    EXPECT_EQ(recorder.snapshot(), expected);
    EXPECT_FALSE(backwards);
    EXPECT_GT(server.connectionCount(), 2u);  // the list's, and several lanes'
    for (const PackageEntry& e : entries) EXPECT_EQ(install.read("tmp/" + e.path), e.content);
}

// A stop while several transfers run ends them all, each keeping its
// resume point; the next run continues every one of them.
TEST_F(DownloadTaskTest, StopDuringConcurrentTransfersResumesEach) {
    std::vector<PackageEntry> entries;
    for (int i = 0; i < 3; ++i)
        entries.push_back(
            {"big" + std::to_string(i) + ".bin", std::string(3000000, char('x' + i)), false, true});
    package.publish(entries);
    ScriptServer server(ca.server());
    std::atomic<bool> slow{true};
    server.setHandler([&](const Request& q) {
        Reply r = server.fileReply(q, package.site.path());
        if (q.method == "GET" && slow) r.trickle(150000);
        return r;
    });
    Updater u;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    ASSERT_EQ(u.startDownload(), 0);
    std::vector<std::string> partials;
    for (const PackageEntry& e : entries) partials.push_back(install.file("tmp/" + e.path));
    ASSERT_TRUE(waitForBytes(partials));
    const auto stopAt = std::chrono::steady_clock::now();
    u.stopDownload(true);
    // Far less than the 20 s the trickled file would take.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
    EXPECT_EQ(u.state, Stopped);
    for (const PackageEntry& e : entries) {
        EXPECT_TRUE(fs::exists(install.file("tmp/" + e.path + ".download_cfg"))) << e.path;
        EXPECT_GT(fs::file_size(install.file("tmp/" + e.path)), 0u) << e.path;
    }

    slow = false;
    Updater next;
    configure(next, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(next);
    EXPECT_EQ(next.state, Finished);
    int resumed = 0;
    for (const Request& q : server.requests())
        if (q.method == "GET" && q.header("Range")) ++resumed;
    EXPECT_EQ(resumed, 3);
    for (const PackageEntry& e : entries) EXPECT_EQ(install.read("tmp/" + e.path), e.content);
}

// Every event comes from the task's worker, lanes included: byte events only
// once the state says Downloading, and between their item's begin and end.
// A file published plain reports its bytes as a packed one does.
TEST_F(DownloadTaskTest, EventsComeFromTheWorkerInOrderForEveryForm) {
    const std::string plain(300000, 'p'), packed(200000, 'z');
    package.publish({{"packed.bin", packed}, {"plain.bin", plain, false, true}});
    ScriptServer server(ca.server(), [&](const Request& q) {
        Reply r = server.fileReply(q, package.site.path());
        // Slow enough that the worker sees bytes arrive during each item.
        return q.path() == "/pkg1/file.lst" ? r : r.trickle(400000);
    });
    Updater u;
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(u);
    ASSERT_EQ(u.state, Finished);

    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_FALSE(recorder.threads.empty());
    for (const std::thread::id& t : recorder.threads) EXPECT_EQ(t, recorder.threads.front());
    EXPECT_NE(recorder.threads.front(), std::this_thread::get_id());
    int current = -1;
    std::map<int, int> bytesOf;
    bool downloading = false;
    for (const Call& c : recorder.all) {
        if (c.state == Downloading && c.event == kEventBegin && c.index == 0 &&
            c.result == Downloading)
            downloading = true;
        else if (c.event == kEventBegin && c.state == Downloading)
            current = c.index;
        else if (c.event == kEventEnd)
            current = -1;
        if (c.event != kEventBytes) continue;
        EXPECT_TRUE(downloading) << c;
        EXPECT_EQ(c.state, Downloading) << c;
        EXPECT_EQ(c.index, current) << c;
        ++bytesOf[c.index];
    }
    EXPECT_GT(bytesOf[0], 0) << "packed";
    EXPECT_GT(bytesOf[1], 0) << "plain";
}

// Support staff read the log: each item's records stand together, in list
// order, after the count of files to fetch, and the download folder's check
// is one record, after the installation's.
TEST_F(DownloadTaskTest, EachItemsRecordsStandTogetherInListOrder) {
    std::vector<PackageEntry> entries;
    for (int i = 0; i < 12; ++i)
        entries.push_back(
            {"f" + std::to_string(i) + ".bin", std::string(20000 + i * 997, 'a' + i)});
    package.publish(entries);
    install.write("tmp/f3.bin", "outdated download");
    ScriptServer server(ca.server(), [&](const Request& q) {
        Reply r = server.fileReply(q, package.site.path());
        // Later items finish first: the lanes' work interleaves.
        const char digit = q.path().size() > 7 ? q.path()[7] : '0';  // "/pkg1/fN"
        return q.path() == "/pkg1/file.lst"
                   ? r
                   : r.stallBefore(std::chrono::milliseconds(
                         digit >= '0' && digit <= '9' ? 60 - 5 * (digit - '0') : 0));
    });
    TempDir logs;
    Updater u;
    u.setLogPath("task", "log", 0, logs.path().c_str(), false);
    configure(u, server.baseUrl(), server.url(package.dir + "/file.lst"));
    runTask(u);
    ASSERT_EQ(u.state, Finished);
    // The task has ended and been joined: the closing window's calls stop
    // nothing and leave no record.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(u.stopDownload(true), 0);

    const std::string log = logs.read("task.log");
    EXPECT_EQ(log.find("Vexa::Updater::stopDownload"), std::string::npos) << log;
    const std::string downloadCheck = "Check existing files in dir: " + install.file("tmp");
    const size_t installCheck = log.find("Check existing files in dir: " + install.path() + "\n");
    ASSERT_NE(installCheck, std::string::npos) << log;
    const size_t folderCheck = log.find(downloadCheck);
    ASSERT_NE(folderCheck, std::string::npos) << log;
    EXPECT_EQ(log.find(downloadCheck, folderCheck + 1), std::string::npos) << "logged once";
    EXPECT_LT(installCheck, folderCheck);
    // Each folder's check is traced as a checkLocalFiles of its own.
    EXPECT_NE(log.find("localDir=" + install.file("tmp"), folderCheck), std::string::npos) << log;
    EXPECT_NE(log.find("File exists but is outdated: " + install.file("tmp/f3.bin")),
              std::string::npos);
    const size_t count = log.find("12 files need to download.");
    ASSERT_NE(count, std::string::npos);
    EXPECT_LT(folderCheck, count);
    EXPECT_LT(count, log.find("Vexa::Updater::download,"));
    // Between an item's "Download (" record and the next one, only that
    // item's transfer is traced.
    size_t at = count;
    for (const PackageEntry& e : entries) {
        const size_t begin = log.find("Msg: Download (" + e.path + ",", at);
        ASSERT_NE(begin, std::string::npos) << e.path;
        const size_t trace = log.find("item.file=", begin);
        ASSERT_NE(trace, std::string::npos) << e.path;
        EXPECT_EQ(log.compare(trace, 10 + e.path.size() + 1, "item.file=" + e.path + ","), 0)
            << e.path;
        at = trace;
    }
}

// Over HTTP/2 every file of a run travels on one connection, many at once;
// a stop in the middle of them, then a second run, resumes each file from
// the bytes it has and installs them all byte for byte.
TEST_F(DownloadTaskTest, ManyFilesShareOneHttp2ConnectionAndResumeAfterAStop) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    std::vector<PackageEntry> files;
    for (int i = 0; i < 60; ++i) {
        std::string bytes(150000, '\0');
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char((k * 7919 + size_t(i) * 31) >> 3);
        files.emplace_back("f" + std::to_string(i) + ".bin", bytes, false, true);  // plain only
    }
    package.publish(files);
    // The connection of each request in the log, and the files sent slowly
    // enough for a stop to find them under way.
    std::string config = readFile(NginxServer::defaultTemplate());
    const std::string log = "access_log @ACCESS_LOG@;";
    ASSERT_NE(config.find(log), std::string::npos);
    config.replace(config.find(log), log.size(),
                   "log_format conn '$request $status conn=$connection';\n"
                   "    access_log @ACCESS_LOG@ conn;\n    limit_rate 100k;");
    TempDir conf;
    NginxServer nginx(package.site.path(), ca.server(), conf.write("nginx.conf.in", config));
    {
        Updater u;
        configure(u, nginx.baseUrl(), nginx.url(package.dir + "/file.lst"));
        ASSERT_EQ(u.startDownload(), 0);
        // Stopped once more files are under way at once than HTTP/1.1 has
        // lanes: each holds bytes and its transfer's record.
        const auto underWay = [&] {
            int count = 0;
            for (const PackageEntry& e : files) {
                std::error_code ec;
                const std::string p = install.file("tmp/" + e.path);
                if (fs::file_size(p, ec) > 0 && !ec && fs::exists(p + ".download_cfg")) ++count;
            }
            return count;
        };
        int most = 0;
        for (int i = 0; i < 3000 && (most = underWay()) < 12; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(most, 12) << readFile(nginx.workDir() + "/access.log");
        EXPECT_EQ(u.stopDownload(true), 0);
    }
    Updater again;
    configure(again, nginx.baseUrl(), nginx.url(package.dir + "/file.lst"));
    runTask(again);
    EXPECT_EQ(again.state, Finished);
    for (const PackageEntry& e : files)
        ASSERT_EQ(install.read("tmp/" + e.path), e.content) << e.path;

    const std::string text = readFile(nginx.workDir() + "/access.log");
    std::set<std::string> connections;
    int http2 = 0, ranged = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(".bin HTTP/2.0") == std::string::npos) continue;
        ++http2;
        if (line.find(" 206 ") != std::string::npos) ++ranged;
        connections.insert(line.substr(line.find("conn=")));
    }
    EXPECT_GE(http2, 60) << text;
    EXPECT_EQ(text.find(".bin HTTP/1.1"), std::string::npos) << text;
    EXPECT_GE(ranged, 10) << text;              // the files under way at the stop resumed
    EXPECT_EQ(connections.size(), 2u) << text;  // one per run
}

// Streams of one connection share its bandwidth: on a link that carries
// every file at once, each stream far below the low-speed limit while the
// connection as a whole is above it, the run finishes; a connection that
// moves almost nothing still ends the run as a network fault.
TEST_F(DownloadTaskTest, StreamsAreJudgedSlowByWhatTheirConnectionMoves) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    std::vector<PackageEntry> files;
    for (int i = 0; i < 64; ++i)
        files.emplace_back("s" + std::to_string(i) + ".bin", std::string(1500, char('a' + i % 26)),
                           false, true);
    package.publish(files);
    struct Case {
        const char* name;
        const char* rate;  // per request
        bool finishes;
    } cases[] = {
        {"each stream at 300 B/s, the connection at 19 KB/s", "300", true},
        {"the connection at 64 B/s", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = readFile(NginxServer::defaultTemplate());
        const std::string served = "try_files $uri =404;";
        ASSERT_NE(config.find(served), std::string::npos);
        config.replace(config.find(served), served.size(),
                       served +
                           "\n        }\n        location ~ \\.bin$ {\n            limit_rate " +
                           c.rate + ";");
        TempDir conf, target;
        NginxServer nginx(package.site.path(), ca.server(), conf.write("nginx.conf.in", config));
        Updater u;
        u.setPath(target.path().c_str(), nginx.baseUrl().c_str(), package.dir.c_str(),
                  nginx.url(package.dir + "/file.lst").c_str(), target.file("tmp").c_str());
        fs::create_directories(target.file("tmp"));
        u.lowSpeedTime = 2;
        u.retryCount = 0;
        runTask(u);
        if (c.finishes) {
            EXPECT_EQ(u.state, Finished);
            for (const PackageEntry& e : files)
                EXPECT_TRUE(target.read("tmp/" + e.path) == e.content) << e.path;
        } else {
            EXPECT_EQ(u.state, Failed);
            EXPECT_EQ(u.lastError, 11);
        }
        EXPECT_EQ(readFile(nginx.workDir() + "/access.log").find(" HTTP/1.1\""), std::string::npos);
    }
}

// A server that asks for patience (429 or 503 with Retry-After, in seconds
// or as a date) gets it before the file is asked again; one that asks for
// longer than a person waits for their application (the engine's bounds)
// ends the task at once, saying until when the server asked.
TEST_F(DownloadTaskTest, RetryAfterIsHonouredWithinItsBound) {
    package.publish({{"a.txt", "payload a"}});
    // An HTTP date `seconds` from the moment it is sent.
    const auto dateIn = [](int seconds) {
        char date[64];
        const std::time_t then = std::time(nullptr) + seconds;
        std::tm gmt{};
        ::gmtime_r(&then, &gmt);
        (void)std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
        return std::string(date);
    };
    struct Case {
        const char* name;
        int status;
        std::function<std::string()> retryAfter;
        int bound;     // the engine's longest wait
        int patience;  // and its wait in all
        double least;  // seconds between the refusal and the next request (< 0: none)
        double most;
        int64_t busyFor;  // what serverBusyUntil says, from now
    } cases[] = {
        {"503 with seconds", 503, [] { return std::string("2"); }, 60, 120, 1.9, 30, 0},
        {"429 with a date", 429, [&] { return dateIn(3); }, 60, 120, 1.0, 30, 0},
        {"503 asking for years", 503, [] { return std::string("999999999"); }, 60, 120, -1, 0,
         86400},
        {"503 asking past the patience", 503, [] { return std::string("5"); }, 60, 3, -1, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(ca.server());
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> asked;
        server.setHandler([&](const Request& q) {
            if (q.path().rfind("/pkg1/a.txt", 0) == 0) {
                std::lock_guard<std::mutex> lock(mutex);
                asked.push_back(std::chrono::steady_clock::now());
                if (asked.size() == 1)
                    return Reply::make(c.status, "busy").withHeader("Retry-After", c.retryAfter());
            }
            return server.fileReply(q, package.site.path());
        });
        TempDir target;
        Updater u;
        u.maxRetryPause = c.bound;
        u.maxServerWait = c.patience;
        u.setPath(target.path().c_str(), server.baseUrl().c_str(), package.dir.c_str(),
                  server.url(package.dir + "/file.lst").c_str(), target.file("tmp").c_str());
        fs::create_directories(target.file("tmp"));
        const int64_t began = std::time(nullptr);
        runTask(u);
        std::lock_guard<std::mutex> lock(mutex);
        if (c.least < 0) {
            EXPECT_EQ(u.state, Failed);
            EXPECT_EQ(u.lastError, 15);
            EXPECT_EQ(asked.size(), 1u);
            EXPECT_GE(u.serverBusyUntil(), began + c.busyFor);
            EXPECT_LE(u.serverBusyUntil(), std::time(nullptr) + c.busyFor);
            continue;
        }
        EXPECT_EQ(u.state, Finished);
        EXPECT_EQ(u.serverBusyUntil(), 0);
        ASSERT_GE(asked.size(), 2u);
        const double waited = std::chrono::duration<double>(asked[1] - asked[0]).count();
        EXPECT_GE(waited, c.least);
        EXPECT_LE(waited, c.most);
    }
}
