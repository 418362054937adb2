// Hostile or broken servers against the engine: every size and wait is
// bounded, nothing the server invents stays on disk, and names are inert.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "startup/startup_sequence.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tests/update/package_fixture.h"
#include "transfer/error_codes.h"
#include "transfer/resumable_download.h"
#include "update/file_list.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace vexa::test;
using VexaTest::md5Text;
using VexaTest::Package;

namespace {

using Clock = std::chrono::steady_clock;

// A gzip stream of `size` zero bytes, made without holding them.
std::string gzipOfZeros(size_t size) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        const size_t n = std::min(left, zeros.size());
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = uInt(n);
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// Everything below a folder, with sizes; folders as -1.
std::map<std::string, int64_t> tree(const std::string& root) {
    std::map<std::string, int64_t> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] =
            e.is_directory() ? -1 : int64_t(fs::file_size(e.path()));
    return out;
}

class HostileServer : public ::testing::Test {
protected:
    HostileServer() { store.install(ca.caCertFile()); }

    // The download task over `list` with the server's replies scripted by
    // `handler` (files of the site otherwise); returns the task's result.
    int runTask(const std::string& list, ScriptServer::Handler handler = {}) {
        site.write("pkg/file.lst", list);
        ScriptServer server(ca.server(), site.path());
        if (handler) {
            server.setHandler([&](const Request& q) {
                Reply r = handler(q);
                return r.status == 0 ? server.fileReply(q) : r;
            });
        }
        Vexa::Updater u;
        u.setPath(install.path().c_str(), server.baseUrl().c_str(), "pkg",
                  server.url("pkg/file.lst").c_str(), install.file("tmp").c_str());
        fs::create_directories(install.file("tmp"));
        std::atomic<bool> run{true};
        const auto start = Clock::now();
        const int result = u.executeDownload(&run);
        elapsed = Clock::now() - start;
        progress = u.getProgress();
        requests = server.requests();
        return result;
    }

    TestCa ca;
    ScopedTrustStore store;
    TempDir site, install;
    Clock::duration elapsed{};
    float progress = 0;
    std::vector<Request> requests;
};

Reply passOn() {
    Reply r;
    r.status = 0;  // the site's file
    return r;
}

}  // namespace

// Bodies that are larger than the file can be stop at the bound and leave
// nothing behind: a gzip bomb, a body that never ends, a size the server
// inflates.
TEST_F(HostileServer, FileSizesAreBoundedByTheList) {
    const std::string bomb = gzipOfZeros(size_t(256) << 20);  // 256 MiB of zeros in ~250 KiB
    const std::string endless(size_t(20) << 20, 'e');
    // Without a length the client stops at the head; the server need not
    // push 20 MiB at each of the attempts (slow under ThreadSanitizer).
    const std::string unsized(size_t(1) << 20, 'e');
    struct Case {
        const char* name;
        std::function<Reply(const Request&)> reply;
        int result = Vexa::kErrorInvalidFile;
    } cases[] = {
        {"gzip bomb listed as 300,000 bytes",
         [&](const Request& q) {
             if (q.path() == "/pkg/big.dat.gz") return Reply::make(200, bomb);
             return passOn();
         }},
        {"a body that never ends after a header-only answer of 5,000 bytes",
         [&](const Request& q) {
             if (q.path() == "/pkg/big.dat.gz") return Reply::make(404, "");
             if (q.path() != "/pkg/big.dat") return passOn();
             if (q.method == "HEAD")
                 return Reply::make(200, std::string(5000, 'x')).withHeader("ETag", "\"e\"");
             return Reply::raw("HTTP/1.1 200 OK\r\nETag: \"e\"\r\n\r\n", unsized);
         },
         // A GET without a size is refused at once, as a changed file.
         Vexa::kErrorRemoteChanged},
        {"an announced size above the listed one",
         [&](const Request& q) {
             if (q.path() == "/pkg/big.dat.gz") return Reply::make(404, "");
             if (q.path() == "/pkg/big.dat")
                 return Reply::make(200, endless).withHeader("ETag", "\"e\"");
             return passOn();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string list =
            "version=2\nMD5\n" + md5Text(std::string(300000, '\0')) + ",300000,big.dat\n";
        EXPECT_EQ(runTask(list, c.reply), c.result);
        EXPECT_LT(elapsed, std::chrono::seconds(30));
        EXPECT_LE(progress, 100.0f);
        // Nothing of the file, its packed form or its record is kept.
        const auto left = tree(install.path());
        for (const auto& [name, size] : left)
            EXPECT_TRUE(name == "tmp" || name == "tmp/file.lst") << name << " " << size;
    }
}

// The version answer and the list are capped; a trickling answer or release
// list meets its deadline.
TEST_F(HostileServer, AnswersAreCappedAndTimed) {
    ScriptServer server(ca.server());
    const std::string answer = "TargetVersion=9\r\nBaseURL=" + server.baseUrl() + "\r\n";
    struct Case {
        const char* name;
        Reply reply;
        long timeout;
    } cases[] = {
        {"5 MiB answer", Reply::make(200, answer + std::string(5 << 20, 'x')), 20},
        {"trickling answer", Reply::make(200, answer + std::string(100000, 'x')).trickle(2048), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        Vexa::Updater u;
        u.answerTimeout = c.timeout;
        int32_t target = 0;
        std::string base, pkg, list;
        const auto start = Clock::now();
        EXPECT_EQ(u.checkNewVersion(server.url("update_check/update_info.php"), 1, "RNVEXA", 7, "",
                                    target, base, pkg, list),
                  -11);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(c.timeout + 5));
    }

    // The release check's list, fetched before any window exists, has its
    // deadline too.
    server.enqueue(Reply::make(200, "version=9\nMD5\n" + std::string(100000, 'l')).trickle(2048));
    {
        Vexa::Updater u;
        u.setReleaseKeys({Vexa::ReleaseKey{}});
        u.releaseListTimeout = 2;
        TempDir folder;
        const auto start = Clock::now();
        EXPECT_EQ(u.checkRelease(server.baseUrl(), server.url("pkg/file.lst"), folder.path()),
                  Vexa::kErrorNetwork);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2 + 5));
    }

    // A list past its cap is a failed fetch, not a truncated list.
    server.enqueue(
        Reply::make(200, "version=1\nMD5\n" + std::string(Vexa::kMaxFileListBytes, 'l')));
    Vexa::Updater u;
    std::vector<Vexa::FileItem> items;
    EXPECT_EQ(u.loadItemListFromURL(server.url("pkg/file.lst"), items), Vexa::kErrorNetwork);
    EXPECT_TRUE(items.empty());
}

// Lists that cannot be taken whole, and names that are not the package's to
// use, refuse the list before anything is fetched.
TEST_F(HostileServer, BadListsAreRefusedWhole) {
    const std::string d = md5Text("x");
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"line over 998 characters", d + ",1," + std::string(1000, 'p')},
        {"the lock file", d + ",1,.vexa-update.lock"},
        {"the release record", d + ",1,.vexa-release"},
        {"the digest record", d + ",1,.vexa-digests"},
        {"a state file", d + ",1,sub/a.download_cfg"},
        {"a copy's temporary file", d + ",1,a.vexa-copy"},
        {"the download folder", d + ",1,tmp/a"},
        {"the list itself", d + ",1,file.lst"},
        {"an empty name", d + ",1,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.write("a", "x");
        const std::string list = "version=2\nMD5\n" + d + ",1,a\n" + c.line + "\n" + d + ",1,z\n";
        EXPECT_EQ(runTask(list), Vexa::kErrorIllegalData);
        // The packed list first (404 here), then the plain one.
        for (const Request& r : requests)
            EXPECT_TRUE(r.path() == "/pkg/file.lst" || r.path() == "/pkg/file.lst.gz") << r.path();
    }
}

// Escape sequences in names reach the log as text.
TEST_F(HostileServer, ControlCharactersInNamesAreLoggedEscaped) {
    const std::string name = "evil\x1b]0;pwned\x07\x1b[31m.txt";
    site.write("pkg/" + name, "x");
    TempDir logs;
    site.write("pkg/file.lst", "version=2\nMD5\n" + md5Text("x") + ",1," + name + "\n");
    ScriptServer server(ca.server(), site.path());
    {
        Vexa::Updater u;
        u.setLogPath("task", "log", 0, logs.path().c_str(), false);
        u.setPath(install.path().c_str(), server.baseUrl().c_str(), "pkg",
                  server.url("pkg/file.lst").c_str(), install.file("tmp").c_str());
        fs::create_directories(install.file("tmp"));
        std::atomic<bool> run{true};
        EXPECT_EQ(u.executeDownload(&run), 0);
    }
    EXPECT_EQ(readFile(install.file("tmp/" + name)), "x");  // the file itself is the package's
    const std::string log = logs.read("task.log");
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x07'), std::string::npos);
    EXPECT_NE(log.find("evil\\x1B]0;pwned\\x07\\x1B[31m.txt"), std::string::npos);
}

// A picture server that stalls costs a bounded time: each attempt has its
// own deadline, and no attempt starts once the budget is spent.
TEST(PictureBudget, AttemptsStopWhenTheBudgetIsSpent) {
    int attempts = 0;
    const auto start = Clock::now();
    const int code = Vexa::fetchOptionalFile(
        [&] {
            ++attempts;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return int(Vexa::kErrorNetwork);
        },
        1);
    EXPECT_EQ(code, Vexa::kErrorNetwork);
    // Started at about 0, 0.4 and 0.8 s; the budget, not the six attempts,
    // ended the loop (a loaded machine may sleep longer: fewer attempts).
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 3);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    TestCa ca;
    ScopedTrustStore store;
    store.install(ca.caCertFile());
    ScriptServer server(ca.server());
    server.setHandler([](const Request&) {
        return Reply::make(200, std::string(100000, 'p')).stallBefore(Reply::kForever);
    });
    TempDir dir;
    const auto before = Clock::now();
    EXPECT_EQ(Vexa::downloadFile(dir.file("play.gif").c_str(), server.url("SJSM/play.gif").c_str(),
                                 true, 1),
              Vexa::kErrorNetwork);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(4));
}

// A "picture" larger than any picture is no picture: the transfer ends at
// its bound, nothing of it is kept (no resume of gigabytes at every start),
// and the window goes on without it.
TEST(PictureBound, AnOversizedPictureIsNotKept) {
    TestCa ca;
    ScopedTrustStore store;
    store.install(ca.caCertFile());
    const std::string huge(size_t(Vexa::kMaxPictureBytes) + 4096, 'p');
    ScriptServer server(ca.server());
    server.setHandler([&](const Request& q) {
        // Announced, and sent without a length: both end at the bound.
        if (q.path() == "/SJSM/announced.gif") return Reply::make(200, huge);
        return Reply::raw("HTTP/1.1 200 OK\r\nETag: \"p\"\r\n\r\n", huge);
    });
    TempDir dir;
    for (const char* name : {"announced.gif", "unannounced.gif"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        const int code = Vexa::fetchOptionalFile([&] {
            return Vexa::downloadFile(path.c_str(), server.url(std::string("SJSM/") + name).c_str(),
                                      true, 8, nullptr, Vexa::kMaxPictureBytes);
        });
        EXPECT_EQ(code, 0);  // optional: the window shows none
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(path + ".download_cfg"));
    }
}
