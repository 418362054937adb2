// Resumable transfers against the scriptable HTTPS server and nginx, with
// verification on and a throwaway CA in the user's trust store.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "platform/http.h"
#include "transfer/error_codes.h"
#include "transfer/resumable_download.h"

using namespace Vexa;
using namespace vexa::test;
namespace fs = std::filesystem;

namespace {

// Byte i of every test file: binary, position-dependent, cheap.
char byteAt(uint64_t i) {
    return static_cast<char>((i * 2654435761u) >> 13);
}

std::string content(uint64_t size, uint64_t from = 0) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = byteAt(from + i);
    return bytes;
}

std::string record(const std::string& url, const std::string& path, int64_t length,
                   int64_t timestamp, const std::string& etag, int64_t finished) {
    return "My Resumable Download CFG File\nURL:" + url + "\nPath:" + path +
           "\nLength:" + std::to_string(length) + "\nTimestamp:" + std::to_string(timestamp) +
           "\nETag:" + etag + "\nFinished:" + std::to_string(finished);
}

int64_t modified(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtime;
}

class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        store.install(ca.caCertFile());
    }

    // Publishes bytes as /<name> with the tag "\"<tag>\"" and returns its URL.
    std::string publish(const std::string& name, const std::string& bytes,
                        const std::string& tag = "v1") {
        site.write(name, bytes);
        server.setEtag("/" + name, "\"" + tag + "\"");
        return server.url(name);
    }
    // File replies, the first GET broken off after n bytes.
    void cutFirstGetAfter(std::size_t n, std::function<Reply(const Request&)> later = {}) {
        gets = 0;
        server.setHandler([this, n, later](const Request& q) {
            if (q.method != "GET") return server.fileReply(q);
            if (gets++ == 0) return server.fileReply(q).cutAfter(n);
            return later ? later(q) : server.fileReply(q);
        });
    }
    std::string target(const std::string& name = "file.bin") const { return dir.file(name); }
    static std::string stateOf(const std::string& path) { return path + ".download_cfg"; }

    TestCa ca;
    ScopedTrustStore store;
    TempDir site{"vexa-site-"};
    TempDir dir{"vexa-download-"};
    ScriptServer server{ca.server(), site.path()};
    std::atomic<int> gets{0};
};

void countChunk(int kind, int value, void* user) {
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(value, 0);
    ++*static_cast<int*>(user);
}

TEST_F(DownloadTest, FreshTransferOnABorrowedHandle) {
    const std::string bytes = content(300000);
    const std::string url = publish("pkg/a.bin", bytes);
    auto handle = std::make_unique<platform::HttpRequest>();
    // Options another user left on the shared handle must not leak in.
    ASSERT_TRUE(handle->reset());
    handle->setHeaders({"Range: bytes=0-9"});
    handle->setFirstByte(10);
    handle->setHeadOnly();

    std::atomic<int64_t> counter{0};
    int chunks = 0;
    {
        ResumableDownload download(target(), url, true, handle.get());
        download.progressCounter = &counter;
        download.progressHook = &countChunk;
        download.progressHookUser = &chunks;
        // Nothing recorded: no request until the GET, which tells size and tag.
        ASSERT_EQ(download.prepare(), kTransferOk);
        EXPECT_EQ(download.length, 0);
        EXPECT_EQ(server.requestCount(), 0u);
        ASSERT_EQ(download.perform(), kTransferOk) << download.extraMessage;
        EXPECT_EQ(download.length, 300000);
        EXPECT_EQ(download.etag, "v1");
        EXPECT_GT(download.timestamp, 0);
        EXPECT_EQ(download.status, kTransferOk);
        EXPECT_EQ(download.finished, 300000);
        EXPECT_FALSE(fs::exists(stateOf(target())));
    }
    EXPECT_EQ(readFile(target()), bytes);
    EXPECT_EQ(counter.load(), 300000);
    EXPECT_GT(chunks, 1);
    EXPECT_TRUE(server.checkRequests({{"GET", "/pkg/a.bin", {}, {"Range", "If-Match"}}}));

    // The borrowed handle outlives the object and keeps its connection.
    const std::string second = publish("pkg/b.bin", content(5000));
    ResumableDownload next(target("b.bin"), second, true, handle.get());
    EXPECT_EQ(next.perform(), kTransferOk);
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(DownloadTest, InterruptedTransferResumesFromTheRecordedByte) {
    const std::string bytes = content(200000);
    const std::string url = publish("a.bin", bytes);
    cutFirstGetAfter(70000);
    {
        ResumableDownload download(target(), url, true, nullptr);
        EXPECT_EQ(download.perform(), CURLE_PARTIAL_FILE);
        EXPECT_EQ(download.status, CURLE_PARTIAL_FILE);
    }
    // Every byte received is flushed and recorded; the record outlives the object.
    EXPECT_EQ(readFile(target()), bytes.substr(0, 70000));
    // Last-Modified is the site file's time, read as local time (TZ=UTC here).
    EXPECT_EQ(readFile(stateOf(target())),
              record(url, target(), 200000, modified(site.file("a.bin")), "v1", 70000));

    EXPECT_EQ(downloadFile(target().c_str(), url.c_str(), true), kErrorOk);
    EXPECT_EQ(readFile(target()), bytes);
    EXPECT_FALSE(fs::exists(stateOf(target())));
    // One GET for the fresh start; a header-only request and a ranged GET
    // with the recorded tag for the resume.
    EXPECT_TRUE(server.checkRequests(
        {{"GET", "/a.bin", {}, {"Range", "If-Match"}},
         {"HEAD", "/a.bin"},
         {"GET", "/a.bin", {{"If-Match", "\"v1\""}, {"Range", "bytes=70000-"}}}}));
}

// The update worker's order: prepare, perform, and after 1006 reset,
// prepare, perform once more, all on one handle.
TEST_F(DownloadTest, ChangedTagGives1006AndResetStartsAfresh) {
    const std::string url = publish("a.bin", content(100000));
    cutFirstGetAfter(30000);
    { ResumableDownload(target(), url, true, nullptr).perform(); }
    const std::string partialRecord = readFile(stateOf(target()));

    const std::string changed = content(90000, 7);
    publish("a.bin", changed, "v2");
    auto handle = std::make_unique<platform::HttpRequest>();
    ResumableDownload download(target(), url, true, handle.get());
    EXPECT_EQ(download.prepare(), kTransferRemoteChanged);
    EXPECT_EQ(readFile(stateOf(target())), partialRecord);  // left as it was
    EXPECT_EQ(fs::file_size(target()), 30000u);

    EXPECT_EQ(download.reset(), kTransferOk);
    EXPECT_EQ(download.status, kTransferInProgress);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(readFile(stateOf(target())), "");  // emptied, still there
    EXPECT_TRUE(download.ownsStateFile);

    ASSERT_EQ(download.prepare(), kTransferOk);
    ASSERT_EQ(download.perform(), kTransferOk);
    EXPECT_EQ(download.length, 90000);
    EXPECT_EQ(readFile(target()), changed);
    EXPECT_FALSE(fs::exists(stateOf(target())));
    const auto requests = server.requests();  // cut GET, HEAD (changed), fresh GET
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].header("Range"), std::nullopt);
    EXPECT_EQ(requests[2].header("If-Match"), std::nullopt);
}

// A picture whose server copy changed under a partial file is fetched
// afresh at once, not retried with the old tag until the attempts run out.
TEST_F(DownloadTest, DownloadFileStartsAfreshOnceWhenTheRemoteFileChanged) {
    const std::string url = publish("p.gif", content(100000));
    cutFirstGetAfter(30000);
    { ResumableDownload(target(), url, true, nullptr).perform(); }
    ASSERT_EQ(fs::file_size(target()), 30000u);

    const std::string changed = content(80000, 3);
    publish("p.gif", changed, "v2");
    EXPECT_EQ(downloadFile(target().c_str(), url.c_str(), true), kErrorOk);
    EXPECT_EQ(readFile(target()), changed);
    EXPECT_FALSE(fs::exists(stateOf(target())));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);  // cut GET, HEAD (changed), fresh GET
    EXPECT_EQ(requests.back().header("Range"), std::nullopt);

    // Still changing on the fresh attempt: reported, not retried forever.
    cutFirstGetAfter(30000);
    publish("p.gif", content(100000), "v3");
    { ResumableDownload(target(), url, true, nullptr).perform(); }
    server.setHandler([this](const Request& q) {
        if (q.method == "GET") return Reply::make(412, "");
        return server.fileReply(q);
    });
    publish("p.gif", content(100000, 9), "v4");
    EXPECT_EQ(downloadFile(target().c_str(), url.c_str(), true), kErrorRemoteChanged);
}

TEST_F(DownloadTest, ShrunkFileGives1006) {
    const std::string url = publish("a.bin", content(100000));
    cutFirstGetAfter(30000);
    { ResumableDownload(target(), url, true, nullptr).perform(); }
    publish("a.bin", content(99999), "v1");  // same tag, one byte shorter
    ResumableDownload download(target(), url, true, nullptr);
    EXPECT_EQ(download.perform(), kTransferRemoteChanged);
    EXPECT_EQ(fs::file_size(target()), 30000u);
}

struct HeadCase {
    const char* name;
    Reply reply;
    int result;
    std::string extraMessage;
};

// A fresh transfer asks with its GET alone; a resumed one asks a
// header-only request first. Either refused leaves what it found.
TEST_F(DownloadTest, AnswersThatStopTheTransfer) {
    const HeadCase fresh[] = {
        {"404", Reply::make(404, "gone\n"), kTransferNotFound,
         "Body request answered with HTTP status 404"},
        {"redirect", Reply::make(301).withHeader("Location", "/elsewhere"), kTransferBadStatus,
         "Body request answered with HTTP status 301"},
        {"server error", Reply::make(503), kTransferBadStatus,
         "Body request answered with HTTP status 503"},
    };
    for (const HeadCase& c : fresh) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        {
            ResumableDownload download(target(), server.url("x.bin"), true, nullptr);
            EXPECT_EQ(download.perform(), c.result);
            EXPECT_EQ(download.extraMessage, c.extraMessage);
        }
        EXPECT_FALSE(fs::exists(target()));
        EXPECT_FALSE(fs::exists(stateOf(target())));  // it recorded nothing
    }
    const HeadCase resumed[] = {
        {"404", Reply::make(404, "gone\n"), kTransferNotFound, ""},
        {"redirect", Reply::make(301).withHeader("Location", "/elsewhere"), kTransferBadStatus,
         "HTTP/1.1 301 Moved Permanently\r"},
        // A 200 is a 200 whatever its reason phrase (a proxy's own answer
        // never reaches the parser); without a tag it cannot be resumed.
        {"200 with another phrase, no tag",
         Reply::raw("HTTP/1.1 200 Connection established\r\nContent-Length: 0\r\n\r\n"),
         kTransferRemoteChanged, ""},
        {"server error", Reply::make(503), kTransferBadStatus,
         "HTTP/1.1 503 Service Unavailable\r"},
    };
    const std::string url = publish("r.bin", content(50000));
    for (const HeadCase& c : resumed) {
        SCOPED_TRACE(std::string("resumed ") + c.name);
        bool cut = false;
        server.setHandler([&](const Request& q) {
            if (!cut) {
                cut = true;
                return server.fileReply(q).cutAfter(1000);
            }
            return q.method == "HEAD" ? c.reply : server.fileReply(q);
        });
        { ResumableDownload(target(), url, true, nullptr).perform(); }
        ResumableDownload download(target(), url, true, nullptr);
        EXPECT_EQ(download.perform(), c.result);
        EXPECT_EQ(download.extraMessage, c.extraMessage);
        EXPECT_EQ(fs::file_size(target()), 1000u);  // kept for a later resume
        removeTransfer(target());
    }
    server.setHandler({});
    server.enqueue(Reply::make(404));
    EXPECT_EQ(downloadFile(target().c_str(), server.url("x.bin").c_str(), true),
              kErrorRemoteMissing);

    // A target that cannot be created.
    server.enqueue(Reply::make(200, "x"));
    const std::string nowhere = dir.file("no/such/folder/x.bin");
    ResumableDownload unwritable(nowhere, server.url("x.bin"), true, nullptr);
    EXPECT_EQ(unwritable.perform(), kTransferFileError);
    EXPECT_FALSE(fs::exists(dir.file("no")));

    // No answer at all.
    ResumableDownload refused(target(), "https://127.0.0.1:1/x", true, nullptr);
    EXPECT_EQ(refused.perform(), CURLE_COULDNT_CONNECT);  // the GET itself finds nobody
}

TEST_F(DownloadTest, ZeroLengthFileMakesNoBodyRequest) {
    const std::string url = publish("empty.bin", "");
    EXPECT_EQ(downloadFile(target().c_str(), url.c_str(), true), kErrorOk);
    EXPECT_TRUE(fs::exists(target()));
    EXPECT_EQ(fs::file_size(target()), 0u);
    EXPECT_FALSE(fs::exists(stateOf(target())));
    EXPECT_TRUE(server.checkRequests({{"GET", "/empty.bin"}}));
}

TEST_F(DownloadTest, NoContentLengthEndsWith1006AndWritesNothing) {
    const std::string head = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n";
    server.setHandler([&](const Request& q) {
        return q.method == "HEAD" ? Reply::raw(head) : Reply::raw(head, "streamed until close");
    });
    ResumableDownload download(target(), server.url("s.bin"), true, nullptr);
    EXPECT_EQ(download.perform(), kTransferRemoteChanged);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(fs::exists(stateOf(target())));
}

// Header names in any case: HTTP/2 sends them all in lower case.
TEST_F(DownloadTest, LowerCaseHeaderNamesAreRead) {
    server.setHandler([](const Request& q) {
        const std::string head =
            "HTTP/1.1 200 OK\r\netag: \"v1\"\r\nlast-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 5\r\n\r\n";
        return Reply::raw(head, q.method == "GET" ? "hello" : "").keepOpen();
    });
    ResumableDownload download(target(), server.url("l.bin"), true, nullptr);
    ASSERT_EQ(download.perform(), kTransferOk);
    EXPECT_EQ(download.etag, "v1");
    EXPECT_NE(download.timestamp, 0);
    EXPECT_EQ(readFile(target()), "hello");
}

// A weak tag (Apache's for a file changed within the last second) can never
// satisfy If-Match: it is recorded as sent, and a resume goes on with the
// plain range while the tag and size stay the same.
TEST_F(DownloadTest, WeakTagsResumeWithoutIfMatch) {
    const std::string url = publish("w.bin", content(100000));
    server.setEtag("/w.bin", "W/\"weak\"");
    {
        ResumableDownload download(target(), url, true, nullptr);
        EXPECT_EQ(download.perform(), kTransferOk);
        EXPECT_EQ(download.etag, "W/\"weak");
    }
    EXPECT_EQ(readFile(target()), content(100000));

    fs::remove(target());
    cutFirstGetAfter(30000);
    { ResumableDownload(target(), url, true, nullptr).perform(); }
    EXPECT_NE(readFile(stateOf(target())).find("\nETag:W/\"weak\n"), std::string::npos);
    ResumableDownload download(target(), url, true, nullptr);
    EXPECT_EQ(download.perform(), kTransferOk);
    EXPECT_EQ(readFile(target()), content(100000));
    const Request last = server.requests().back();  // requests() is a copy
    EXPECT_EQ(last.header("If-Match"), std::nullopt);
    EXPECT_EQ(last.header("Range"), "bytes=30000-");

    // A weak tag that changed restarts the file, as a strong one does.
    fs::remove(target());
    cutFirstGetAfter(30000);
    { ResumableDownload(target(), url, true, nullptr).perform(); }
    server.setEtag("/w.bin", "W/\"other\"");
    ResumableDownload changed(target(), url, true, nullptr);
    EXPECT_EQ(changed.perform(), kTransferRemoteChanged);
}

struct BodyCase {
    const char* name;
    std::size_t cutAt;  // 0: the first GET itself gets the scripted answer
    std::function<Reply(const Request&, const ScriptServer&)> answer;
    int result;
};

// Only a 200 from byte 0 or a 206 from the recorded byte reaches the target.
TEST_F(DownloadTest, BodyAnswersAreCheckedBeforeAnyByteIsWritten) {
    const std::string bytes = content(50000);
    const std::string size = std::to_string(bytes.size());
    const BodyCase cases[] = {
        {"error page to a first request", 0,
         [](auto&, auto&) { return Reply::make(500, "<h1>oops</h1>"); }, kTransferBadStatus},
        {"error page to a resumed request", 20000,
         [](auto&, auto&) { return Reply::make(502, "<h1>proxy</h1>"); }, kTransferBadStatus},
        {"empty error answer", 20000, [](auto&, auto&) { return Reply::make(503); },
         kTransferBadStatus},
        {"tag no longer matches", 20000,
         [](auto&, auto&) { return Reply::make(412, "precondition failed\n"); },
         kTransferRemoteChanged},
        {"range not satisfiable", 20000,
         [size](auto&, auto&) {
             return Reply::make(416, "no\n").withHeader("Content-Range", "bytes */" + size);
         },
         kTransferBadStatus},
        {"206 from another byte", 20000,
         [size, &bytes](auto&, auto&) {
             return Reply::make(206, bytes.substr(100))
                 .withHeader("Content-Range", "bytes 100-49999/" + size);
         },
         kTransferBadStatus},
        {"range ignored: the whole file again", 20000,
         [](const Request& q, const ScriptServer& s) {
             Request whole = q;
             whole.headers.erase(std::remove_if(whole.headers.begin(), whole.headers.end(),
                                                [](const auto& h) { return h.first == "Range"; }),
                                 whole.headers.end());
             return s.fileReply(whole);
         },
         kTransferOk},
    };
    int n = 0;
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "b" + std::to_string(n++) + ".bin";
        const std::string url = publish(name, bytes);
        const std::string path = target(name);
        std::string recorded;
        if (c.cutAt > 0) {
            cutFirstGetAfter(c.cutAt, [&](const Request& q) { return c.answer(q, server); });
            EXPECT_EQ(ResumableDownload(path, url, true, nullptr).perform(), CURLE_PARTIAL_FILE);
            recorded = readFile(stateOf(path));
        } else {
            server.setHandler([&](const Request& q) {
                return q.method == "GET" ? c.answer(q, server) : server.fileReply(q);
            });
        }
        {
            ResumableDownload download(path, url, true, nullptr);
            EXPECT_EQ(download.perform(), c.result);
            if (c.result != kTransferOk) {
                EXPECT_NE(download.extraMessage, "");
            }
        }
        if (c.result == kTransferOk) {
            EXPECT_EQ(readFile(path), bytes);
            EXPECT_FALSE(fs::exists(stateOf(path)));
        } else if (c.cutAt > 0) {
            EXPECT_EQ(readFile(path), bytes.substr(0, c.cutAt));
            EXPECT_EQ(readFile(stateOf(path)), recorded);
        } else {
            // A fresh transfer refused leaves nothing at all.
            EXPECT_FALSE(fs::exists(path));
            EXPECT_FALSE(fs::exists(stateOf(path)));
        }
    }
}

// Records that cannot vouch for the partial target's bytes.
TEST_F(DownloadTest, RecordsThatCannotBeResumed) {
    struct Case {
        const char* name;
        int64_t length;
        std::string etag;
        int64_t finished;
        std::size_t partial;  // bytes of the target on disk
        int prepared;
        bool afresh;  // fetched from byte 0 (no Range)
    };
    const std::string bytes = content(40000);
    const Case cases[] = {
        {"no tag: no resume", 40000, "", 10000, 10000, kTransferOk, true},
        {"more finished than the length", 40000, "v1", 40001, 40001, kTransferOk, true},
        {"no length recorded", 0, "v1", 10000, 10000, kTransferOk, true},
        {"target shorter than recorded", 40000, "v1", 10000, 9999, kTransferStateMismatch, false},
        {"target missing", 40000, "v1", 10000, 0, kTransferStateMismatch, false},
        {"target longer than recorded: resumed", 40000, "v1", 10000, 12000, kTransferOk, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "r" + std::to_string(n++) + ".bin";
        const std::string url = publish(name, bytes);
        const std::string path = target(name);
        if (c.partial > 0) writeFile(path, content(c.partial));
        writeFile(stateOf(path), c.length > 0 ? record(url, path, c.length, 0, c.etag, c.finished)
                                              : "My Resumable Download CFG File\nURL:" + url +
                                                    "\nETag:" + c.etag +
                                                    "\nFinished:" + std::to_string(c.finished));
        ResumableDownload download(path, url, true, nullptr);
        ASSERT_EQ(download.prepare(), c.prepared);
        if (c.prepared != kTransferOk) continue;
        EXPECT_EQ(download.finished, c.afresh ? 0 : c.finished);
        ASSERT_EQ(download.perform(), kTransferOk);
        EXPECT_EQ(readFile(path), bytes);
        EXPECT_EQ(server.requests().back().header("Range").has_value(), !c.afresh);
    }
}

// Lowers the process's file-size limit, so writes beyond it fail as on a
// full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved{};
    sighandler_t m_oldHandler;
};

TEST_F(DownloadTest, ShortWriteEndsTheTransferAndIsNotCounted) {
    const std::string bytes = content(300000);
    const std::string url = publish("a.bin", bytes);
    {
        FileSizeLimit full(100000);
        ResumableDownload download(target(), url, true, nullptr);
        EXPECT_EQ(download.perform(), CURLE_WRITE_ERROR);
        EXPECT_GT(download.finished, 0);
        EXPECT_LE(download.finished, 100000);
    }
    const std::string saved = readFile(stateOf(target()));
    const int64_t recorded = std::stoll(saved.substr(saved.rfind("Finished:") + 9));
    const std::string partial = readFile(target());
    EXPECT_LE(recorded, int64_t(partial.size()));
    EXPECT_EQ(partial.substr(0, recorded), bytes.substr(0, recorded));

    EXPECT_EQ(downloadFile(target().c_str(), url.c_str(), true), kErrorOk);
    EXPECT_EQ(readFile(target()), bytes);
}

// A file beyond 4 GiB, served from a generator, resumed across the 2^32
// boundary into a sparse partial target.
TEST_F(DownloadTest, SizesBeyond4GiBResume) {
    const uint64_t size = (uint64_t(1) << 32) + 60;
    const uint64_t start = (uint64_t(1) << 32) - 20;
    const std::string total = std::to_string(size);
    gets = 0;
    server.setHandler([&](const Request& q) {
        if (q.method == "HEAD")
            return Reply::make(200)
                .withHeader("ETag", "\"big\"")
                .withHeader("Content-Length", total);
        uint64_t from = 0;
        if (auto range = q.header("Range")) from = std::stoull(range->substr(6));
        if (from < start) return Reply::make(500, "only the tail is served\n");
        Reply r = Reply::make(206, content(size - from, from))
                      .withHeader("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                       std::to_string(size - 1) + "/" + total);
        return gets++ == 0 ? r.cutAfter(40) : r;
    });
    const std::string url = server.url("big.bin");
    {
        std::ofstream(target(), std::ios::binary).close();
        fs::resize_file(target(), start);
    }
    writeFile(stateOf(target()), record(url, target(), int64_t(size), 0, "big", int64_t(start)));

    {
        ResumableDownload download(target(), url, true, nullptr);
        EXPECT_EQ(download.perform(), CURLE_PARTIAL_FILE);
        EXPECT_EQ(download.finished, int64_t(start + 40));
    }
    EXPECT_EQ(readFile(stateOf(target())),
              record(url, target(), int64_t(size), 0, "big", int64_t(start + 40)));
    EXPECT_EQ(fs::file_size(target()), start + 40);

    ResumableDownload download(target(), url, true, nullptr);
    EXPECT_EQ(download.perform(), kTransferOk);
    EXPECT_EQ(fs::file_size(target()), size);
    std::ifstream in(target(), std::ios::binary);
    in.seekg(std::streamoff(start));
    std::string tail(size - start, '\0');
    in.read(tail.data(), std::streamsize(tail.size()));
    EXPECT_EQ(tail, content(size - start, start));
    EXPECT_EQ(server.requests().back().header("Range"),
              "bytes=" + std::to_string(start + 40) + "-");
}

// No scriptable server here: the test forks, best done without extra threads.
class NginxDownloadTest : public ::testing::Test {
protected:
    NginxDownloadTest() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        store.install(ca.caCertFile());
    }
    std::string target() const { return dir.file("big.bin"); }
    static std::string stateOf(const std::string& path) { return path + ".download_cfg"; }

    TestCa ca;
    ScopedTrustStore store;
    TempDir dir{"vexa-download-"};
};

// The real server, and a process that dies in the middle of a transfer.
TEST_F(NginxDownloadTest, TransferKilledMidwayResumesByteIdentical) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    constexpr int64_t kSize = 8 << 20;
    constexpr int64_t kDieAfter = 3 << 20;
    const std::string bytes = content(kSize);
    TempDir root("vexa-nginx-root-");
    root.write("pkg/big.bin", bytes);
    NginxServer nginx(root.path(), ca.server());
    const std::string url = nginx.url("pkg/big.bin");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ResumableDownload download(target(), url, true, nullptr);
        download.progressHookUser = &download;
        download.progressHook = [](int, int, void* user) {
            if (static_cast<ResumableDownload*>(user)->finished >= kDieAfter)
                ::kill(::getpid(), SIGKILL);
        };
        download.perform();
        ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;

    // Received bytes are written at least every 256 KiB.
    const int64_t partial = int64_t(fs::file_size(target()));
    EXPECT_GE(partial, kDieAfter - (256 << 10));
    EXPECT_LT(partial, kSize);
    const std::string saved = readFile(stateOf(target()));
    EXPECT_EQ(saved.substr(saved.rfind("\nFinished:")), "\nFinished:" + std::to_string(partial));

    ResumableDownload download(target(), url, true, nullptr);
    ASSERT_EQ(download.prepare(), kTransferOk);
    EXPECT_EQ(download.finished, partial);  // the body request continues there
    ASSERT_EQ(download.perform(), kTransferOk) << download.extraMessage;
    EXPECT_EQ(readFile(target()), bytes);
    EXPECT_FALSE(fs::exists(stateOf(target())));
    // All of it over HTTP/2: the header-only request, then the ranged GET
    // under If-Match (nginx answers 412 to a tag that does not match).
    const std::string log = readFile(nginx.workDir() + "/access.log");
    EXPECT_NE(log.find("\"HEAD /pkg/big.bin HTTP/2.0\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /pkg/big.bin HTTP/2.0\" 206"), std::string::npos) << log;
}

}  // namespace

TEST(RetryAfter, SecondsAndDatesAreReadAndCapped) {
    const int64_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    struct Case {
        const char* value;
        int64_t seconds;
    } cases[] = {
        {"120", 120},
        {" 7 ", 7},
        {"0", 0},
        {"Tue, 14 Nov 2023 22:14:20 GMT", 60},
        {"Tue, 14 Nov 2023 22:00:00 GMT", 0},  // already past
        {"99999999999999", kMaxRetryAfter},
        {"Fri, 31 Dec 2100 00:00:00 GMT", kMaxRetryAfter},
        {"-5", -1},
        {"soon", -1},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.seconds) << c.value;
}

// A link planted at the target's name or its record's leads nowhere: the
// file it points to keeps its bytes, whatever the transfer does.
TEST_F(DownloadTest, LinksAtTheTargetOrItsRecordAreNotFollowed) {
    const std::string url = publish("a.bin", content(50000));
    for (const bool atRecord : {false, true}) {
        SCOPED_TRACE(atRecord ? "record" : "target");
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        const std::string victim = site.file("victim.txt");
        writeFile(victim, "the user's own");
        if (atRecord) cutFirstGetAfter(20000);  // a cut transfer writes its record
        fs::create_symlink(victim, atRecord ? stateOf(target()) : target());
        (void)downloadFile(target().c_str(), url.c_str(), true);
        EXPECT_EQ(readFile(victim), "the user's own");
    }
}
