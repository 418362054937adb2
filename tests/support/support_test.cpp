// The test ground itself, checked with real libcurl and verification ON.

#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_curl.h"
#include "tests/support/trust_store.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace vexa::test {
namespace {

// Fills size bytes with lower-case letters from (i*7 + i/26) % 26. For example, i=0 gives 'a', i=1
// gives 'h' and i=2 gives 'o', while i=26 gives 183 % 26 = 1, 'b', so the letters at 0 and 26
// differ.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

class SupportTest : public ::testing::Test {
protected:
    // Every test starts with ca already installed in the store, so a server built from ca.server()
    // is trusted. ca is declared before store, so it is built first and destroyed last.
    SupportTest() { store.install(ca.caCertFile()); }

    // Each request runs on a fresh handle whose CAPATH is the store's hashed folder, so only
    // installed CAs are trusted.
    FetchResult get(const std::string& url, FetchOptions options = {}) {
        return fetch(url, store.rootFolder(), options);
    }

    TestCa ca;
    ScopedTrustStore store;
};

TEST_F(SupportTest, ScriptedRepliesAreSentAndRequestsRecorded) {
    // Queued replies answer requests in the order they arrive: "hello" goes to the first and the
    // raw reply to the second.
    ScriptServer server(ca.server());
    server.enqueue(Reply::make(200, "hello").withHeader("ETag", "\"t1\""));
    // An odd status line, a lower-case header and no Content-Length, verbatim.
    server.enqueue(
        Reply::raw("HTTP/1.1 200 Connection established\r\netag: \"x\"\r\n\r\n", "until close"));

    // url takes a path with or without a leading slash: both "/dir/a.txt" here and "b" below are
    // recorded with one slash.
    const FetchResult first =
        get(server.url("/dir/a.txt"), FetchOptions().header("If-Match: \"t1\""));
    EXPECT_EQ(first.code, CURLE_OK) << first.error;
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "hello");
    EXPECT_EQ(first.header("ETag"), "\"t1\"");

    const FetchResult second = get(server.url("b"));
    EXPECT_EQ(second.code, CURLE_OK) << second.error;
    // With no Content-Length, the body runs until the server closes the connection, and curl still
    // reports success.
    EXPECT_EQ(second.body, "until close");
    // headers holds the raw bytes, so the odd reason phrase and the lower-case name can be matched
    // verbatim.
    EXPECT_NE(second.headers.find("HTTP/1.1 200 Connection established\r\netag: \"x\"\r\n"),
              std::string::npos);

    // The list matches both recorded requests in order, including the If-Match value the first one
    // sent.
    EXPECT_TRUE(server.checkRequests(
        {{"GET", "/dir/a.txt", {{"If-Match", "\"t1\""}}}, {"GET", "/b", {}, {"If-Match"}}}));
    // The check catches what a client got wrong: a missing, an unexpected and a differing request.
    EXPECT_FALSE(server.checkRequests({{"GET", "/dir/a.txt"}}));
    EXPECT_FALSE(server.checkRequests({{"GET", "/dir/a.txt"}, {"GET", "/b"}, {"GET", "/c"}}));
    EXPECT_FALSE(
        server.checkRequests({{"GET", "/dir/a.txt", {{"If-Match", "\"t2\""}}}, {"GET", "/b"}}));
}

TEST_F(SupportTest, AnUnscriptedRequestFailsTheTest) {
    // The server lives inside the checked statement, so its destruction, where the unscripted
    // request is reported, happens within EXPECT_NONFATAL_FAILURE. The expected text only has to
    // be a substring of the failure message.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptServer server(ca.server());
            server.enqueue(Reply::make(204));
            EXPECT_EQ(get(server.url("a")).status, 204);
            // Nothing queued and no handler: the client sees a 500, the
            // request is recorded, and the server's end fails the test.
            EXPECT_EQ(get(server.url("c?x=1")).status, 500);
            EXPECT_EQ(server.requestCount(), 2u);
        },
        "unscripted request(s), answered 500 No Scripted Reply (script a reply for each request "
        "the test expects):\n  GET /c?x=1");
    // A 500 the test scripts is an answer like any other.
    ScriptServer server(ca.server());
    // A queued 500 is scripted, so this server's destruction reports nothing.
    server.enqueue(Reply::make(500));
    EXPECT_EQ(get(server.url("c")).status, 500);
}

TEST_F(SupportTest, TrustComesOnlyFromTheHashedFolder) {
    // Same subject, different keys: the second lands in ".1" and both are trusted.
    TestCa twin("Vexa Test Root CA");
    // stem takes the form of the hashed file names: the subject hash in zero-padded lower-case
    // hex, eight digits wide.
    char stem[16];
    std::snprintf(stem, sizeof stem, "%08lx", ca.caSubjectHash());
    const std::string root = store.rootFolder();
    // The fixture already installed ca, so installing it again returns the existing ".0" path
    // rather than taking a new number.
    EXPECT_EQ(store.install(ca.caCertFile()), root + "/" + stem + ".0");
    // twin has the same common name and organisation as ca, and so the same subject hash, but its
    // own key, so it takes ".1".
    EXPECT_EQ(store.install(twin.caCertFile()), root + "/" + stem + ".1");
    // A third install of ca still finds it at ".0", so repeated installs add no files.
    EXPECT_EQ(store.install(ca.caCertFile()), root + "/" + stem + ".0");
    // The hashed folder sits under the store's data home, which the store exports as
    // XDG_DATA_HOME.
    EXPECT_EQ(root, store.dataHome() + "/vexa/ROOT");
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), store.dataHome());

    // A handler answers every request, so nothing is queued. The fetch succeeds only because
    // twin's certificate sits in ".1".
    ScriptServer twinServer(twin.server(), [](const Request&) { return Reply::make(200, "ok"); });
    EXPECT_EQ(get(twinServer.url("x")).code, CURLE_OK);

    TestCa unrelated("Unrelated CA");
    ScriptServer stranger(unrelated.server(),
                          [](const Request&) { return Reply::make(200, "ok"); });
    // unrelated was never installed, so verification fails during the TLS handshake.
    const FetchResult refused = get(stranger.url("x"));
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << refused.error;
    // The handshake is refused before any HTTP request is sent, so the server's record is empty.
    EXPECT_TRUE(stranger.checkRequests({}));
}

TEST_F(SupportTest, FileModeResumesRangesAndChecksEntityTags) {
    TempDir site;
    const std::string content = pattern(1000);
    site.write("pkg/a.bin.gz", content);
    // Given a folder, the server answers from its files; the test expects Content-Length,
    // Last-Modified, ETag, ranges and If-Match to work.
    ScriptServer server(ca.server(), site.path());

    const FetchResult head = get(server.url("pkg/a.bin.gz"), FetchOptions().head());
    ASSERT_EQ(head.code, CURLE_OK) << head.error;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_TRUE(head.header("Last-Modified"));
    const std::string etag = head.header("ETag").value_or("");
    // A strong tag starts with a quote; a weak one would start with W/.
    ASSERT_EQ(etag.front(), '"');
    const std::string ifMatch = "If-Match: " + etag;

    // resume(400) makes curl send "Range: bytes=400-", so the reply carries bytes 400 to 999 of
    // the 1000.
    const FetchResult resumed =
        get(server.url("pkg/a.bin.gz"), FetchOptions().resume(400).header(ifMatch));
    EXPECT_EQ(resumed.status, 206);
    // The range end is inclusive: 1000 bytes have 999 as their last index.
    EXPECT_EQ(resumed.header("Content-Range"), "bytes 400-999/1000");
    EXPECT_EQ(resumed.body, content.substr(400));

    // A tag that differs from the file's is refused with 412 Precondition Failed.
    EXPECT_EQ(get(server.url("pkg/a.bin.gz"), FetchOptions().header("If-Match: \"other\"")).status,
              412);
    // Resuming at 1000 asks for the first byte past the end of a 1000-byte file, which cannot be
    // satisfied, giving 416.
    EXPECT_EQ(get(server.url("pkg/a.bin.gz"), FetchOptions().resume(1000)).status, 416);
    EXPECT_EQ(get(server.url("pkg/missing.gz")).status, 404);

    // A changed file: the tag from before no longer matches.
    server.setEtag("/pkg/a.bin.gz", "\"changed\"");
    // After setEtag, HEAD reports the new tag, and the earlier tag held in ifMatch is refused even
    // though the bytes are unchanged.
    EXPECT_EQ(get(server.url("pkg/a.bin.gz"), FetchOptions().head()).header("ETag"), "\"changed\"");
    EXPECT_EQ(get(server.url("pkg/a.bin.gz"), FetchOptions().resume(400).header(ifMatch)).status,
              412);

    // Every request is recorded in order, refused ones too, and the final 412 request still
    // carried its Range.
    EXPECT_TRUE(server.checkRequests({
        {"HEAD", "/pkg/a.bin.gz"},
        {"GET", "/pkg/a.bin.gz", {{"Range", "bytes=400-"}, {"If-Match", etag}}},
        {"GET", "/pkg/a.bin.gz", {{"If-Match", "\"other\""}}, {"Range"}},
        {"GET", "/pkg/a.bin.gz", {{"Range", "bytes=1000-"}}},
        {"GET", "/pkg/missing.gz"},
        {"HEAD", "/pkg/a.bin.gz"},
        {"GET", "/pkg/a.bin.gz", {{"Range", "bytes=400-"}, {"If-Match", etag}}},
    }));
}

TEST_F(SupportTest, CutReplyDeliversExactlyNBytesThenFails) {
    TempDir site;
    const std::string content = pattern(50000);
    site.write("big.bin", content);
    ScriptServer server(ca.server());
    // The handler builds the usual file reply and cuts it after 12345 of the 50000 bytes.
    server.setHandler(
        [&](const Request& r) { return server.fileReply(r, site.path()).cutAfter(12345); });

    const FetchResult cut = get(server.url("big.bin"));
    // The transfer ends before the body is complete, so curl reports an error, yet the status and
    // the bytes already received are kept.
    EXPECT_NE(cut.code, CURLE_OK);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, content.substr(0, 12345));
}

TEST_F(SupportTest, StallsEndAtReleaseOrShutdownAndTrickleTripsLowSpeedLimit) {
    {
        ScriptServer server(ca.server());
        // The reply sends 5 bytes and then holds back the rest until released.
        server.enqueue(Reply::make(200, "0123456789").stallAfter(5, Reply::kForever));
        FetchResult released;
        std::thread client([&] { released = get(server.url("slow")); });
        // releaseStalls is called only once the client's request has reached the server.
        ASSERT_TRUE(server.waitForRequests(1));
        server.releaseStalls();
        client.join();
        // After the release the remaining 5 bytes arrive and the whole body is there.
        EXPECT_EQ(released.code, CURLE_OK) << released.error;
        EXPECT_EQ(released.body, "0123456789");
    }
    // The result and the thread are declared outside the block because the client is joined only
    // after the server is gone.
    FetchResult abandoned;
    std::thread client;
    {
        ScriptServer server(ca.server());
        // The reply holds back everything, its head included, with no time limit.
        server.enqueue(Reply::make(200, "never").stallBefore(Reply::kForever));
        client = std::thread([&] { abandoned = get(server.url("stuck")); });
        ASSERT_TRUE(server.waitForRequests(1));
    }  // the destructor must not wait for the stalled reply
    // Destroying the server ends the connection, so the client returns with an error rather than
    // waiting on.
    client.join();
    EXPECT_NE(abandoned.code, CURLE_OK);

    ScriptServer server(ca.server());
    // The test expects the trickled reply to stay below 1024 bytes per second for a full second,
    // which curl reports as CURLE_OPERATION_TIMEDOUT.
    server.enqueue(Reply::make(200, pattern(20000)).trickle(200));
    const FetchResult slow = get(server.url("trickle"), FetchOptions().lowSpeed(1024, 1));
    EXPECT_EQ(slow.code, CURLE_OPERATION_TIMEDOUT) << slow.error;
}

TEST_F(SupportTest, NginxServesEntityTagsRangesAndStaticPhp) {
    // Skipped rather than failed on machines without nginx.
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    TempDir site;
    const std::string content = pattern(5000);
    site.write("pkg/a.bin", content);
    site.write("update_check/update_info.php", "TargetVersion=12\r\n");
    // nginx serves the site folder over HTTPS with the same server certificate as the script
    // servers.
    NginxServer nginx(site.path(), ca.server());

    const FetchResult head = get(nginx.url("pkg/a.bin"), FetchOptions().head());
    // The server's error log is appended to the failure message.
    ASSERT_EQ(head.code, CURLE_OK) << head.error << nginx.errorLog();
    EXPECT_EQ(head.header("Content-Length"), "5000");
    const std::string etag = head.header("ETag").value_or("");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(etag.front(), '"');  // strong

    // nginx must honour If-Match together with a range: the matching tag gives the tail from byte
    // 1234, and a wrong one gives 412.
    const FetchResult resumed =
        get(nginx.url("pkg/a.bin"), FetchOptions().resume(1234).header("If-Match: " + etag));
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.body, content.substr(1234));
    EXPECT_EQ(get(nginx.url("pkg/a.bin"), FetchOptions().resume(1234).header("If-Match: \"other\""))
                  .status,
              412);

    // This request goes by the name localhost, which the server certificate lists as a DNS name
    // beside 127.0.0.1.
    const FetchResult php = get(nginx.localhostBaseUrl() + "update_check/update_info.php");
    EXPECT_EQ(php.code, CURLE_OK) << php.error;
    // The .php file comes back as its own bytes with text/plain, so nginx serves it as a static
    // file rather than running it.
    EXPECT_EQ(php.body, "TargetVersion=12\r\n");
    EXPECT_EQ(php.header("Content-Type"), "text/plain");
}

}  // namespace
}  // namespace vexa::test
