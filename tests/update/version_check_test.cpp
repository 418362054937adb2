/*
 * Runs Updater::checkNewVersion against a local HTTPS script server whose certificate chains to a
 * test CA installed in a scoped trust store. Each test queues replies, calls the check, then
 * compares the result, lastError, state, outputs and the requests the server recorded. It covers
 * query encoding, version comparison, connection reuse, the https-only rule for returned URLs,
 * status mapping, certificate refusal, logging and download2stream.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "update/updater.h"

using namespace Vexa;
using namespace vexa::test;

namespace {

class VersionCheckTest : public ::testing::Test {
protected:
    VersionCheckTest() { store.install(ca.caCertFile()); }

    // Outputs are reset before each call, so a value left over from an earlier case is never
    // mistaken for one the answer set.
    int check(Updater& u, int32_t curVer, const char* prd = "RNVEXA", const char* uid = "alice") {
        target = -1;
        // Outputs the answer leaves out keep these; URLs stay empty, or the
        // https rule would see them.
        base = "https://unset/";
        pkg = "unset";
        list.clear();
        return u.checkNewVersion(server.url("update_check/update_info.php"), curVer, prd, 7, uid,
                                 target, base, pkg, list);
    }

    TestCa ca;
    ScopedTrustStore store;
    // Built after ca and store, so its certificate comes from the CA already in the trust store.
    ScriptServer server{ca.server()};
    int32_t target = -1;
    std::string base, pkg, list;
};

const char* const kAnswer =
    "TargetVersion=12\r\nBaseURL=https://base/\r\nPackageDir=pkg12\r\nFileListURL=https://base/"
    "list\r\n";

}  // namespace

TEST_F(VersionCheckTest, SendsTheEncodedQueryAndReadsTheAnswer) {
    Updater u;
    server.enqueue(Reply::make(200, kAnswer));
    // A null product is sent as an empty prd, and the uid "a b/c" becomes a+b%2Fc. The result is 1
    // because 12 is above 11.
    EXPECT_EQ(check(u, 11, nullptr, "a b/c"), 1);
    EXPECT_EQ(target, 12);
    EXPECT_EQ(base, "https://base/");
    EXPECT_EQ(pkg, "pkg12");
    EXPECT_EQ(list, "https://base/list");
    EXPECT_EQ(u.lastError, 0);
    EXPECT_EQ(u.state, Idle);
    EXPECT_TRUE(server.checkRequests(
        {{"GET", "/update_check/update_info.php?prd=&curVer=11&chn=7&uid=a+b%2Fc"}}));
}

TEST_F(VersionCheckTest, ComparesVersionsAndReusesOneConnection) {
    Updater u;
    // Only a target above the current version gives 1: 11 and -1 do, while 12 and 13 give 0.
    const std::pair<int32_t, int> cases[] = {{11, 1}, {12, 0}, {13, 0}, {-1, 1}};
    for (auto [curVer, expected] : cases) {
        server.enqueue(Reply::make(200, kAnswer));
        EXPECT_EQ(check(u, curVer), expected) << curVer;
    }
    // One handle for every request: the connection stays open between them.
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(VersionCheckTest, AnswersWithoutKeyLines) {
    Updater u;
    server.enqueue(Reply::make(200, ""));
    // No key line at all gives -2 and lastError 2.
    EXPECT_EQ(check(u, 3), -2);
    EXPECT_EQ(u.lastError, 2);
    EXPECT_EQ(u.state, Idle);  // a readable but empty answer does not fail the object
    server.enqueue(Reply::make(200, "BaseURL=https://b/\n"));
    target = 0;
    EXPECT_EQ(check(u, 3), 0);  // counted; compares with the target the caller left
    EXPECT_EQ(base, "https://b/");
}

// An answer fetched over https cannot send the client anywhere weaker.
TEST_F(VersionCheckTest, HttpsAnswerNamingWeakerUrlsIsRefused) {
    const struct {
        const char* base;
        const char* list;
    } cases[] = {
        {"http://host/", "https://host/pkg/file.lst"},
        {"https://host/", "http://host/pkg/file.lst"},
        {"https://host/", "/dev/zero"},
        {"https://host/", "file:///proc/self/environ"},
        {"ftp://host/", "https://host/pkg/file.lst"},
    };
    for (const auto& c : cases) {
        Updater u;
        server.enqueue(Reply::make(200, std::string("TargetVersion=9\nBaseURL=") + c.base +
                                            "\nPackageDir=pkg\nFileListURL=" + c.list + "\n"));
        // Each refusal gives -18 with lastError 18, on a fresh Updater per case.
        EXPECT_EQ(check(u, 3), -18) << c.base << " " << c.list;
        EXPECT_EQ(u.lastError, 18);
    }
}

TEST_F(VersionCheckTest, RefusalsAreTheServersAndOtherStatusesCommunicationFailures) {
    // A server that refuses (403, 404, 5xx; a proxy's error page while the
    // update server is down) says so: 15, with the status in the log; a
    // status that is no refusal and no answer is a communication failure.
    // Callers start the installed program either way.
    const struct {
        int status;
        int result;
    } cases[] = {{403, -15}, {404, -15}, {502, -15}, {503, -15}, {301, -11}};
    for (const auto& c : cases) {
        TempDir logs;
        Updater u;
        u.setLogPath("check", "log", 0, logs.path().c_str(), false);
        server.enqueue(Reply::make(c.status, kAnswer));
        EXPECT_EQ(check(u, 3), c.result) << c.status;
        EXPECT_EQ(u.lastError, -c.result);
        EXPECT_EQ(u.state, Failed);
        EXPECT_EQ(target, -1);
        EXPECT_EQ(base, "https://unset/");
        if (c.result == -15) {
            EXPECT_NE(
                logs.read("check.log")
                    .find("refused the version check: HTTP status " + std::to_string(c.status)),
                std::string::npos);
        }
    }
}

TEST_F(VersionCheckTest, UntrustedServerIsRefused) {
    TestCa stranger("Someone Else's CA");
    ScriptServer other(stranger.server());
    other.enqueue(Reply::make(200, kAnswer));
    Updater u;
    int32_t t = -1;
    std::string b, p, l;
    // The TLS handshake fails against the other CA, so no request reaches the server and the
    // result is -11.
    EXPECT_EQ(u.checkNewVersion(other.url("update_check/update_info.php"), 1, "RNVEXA", 7, "", t, b,
                                p, l),
              -11);
    EXPECT_EQ(u.state, Failed);
    EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(VersionCheckTest, LongUserIdentityIsSentWhole) {
    Updater u;
    server.enqueue(Reply::make(200, kAnswer));
    // 400 unreserved characters need no encoding and arrive unshortened.
    const std::string uid(400, 'u');
    EXPECT_EQ(check(u, 1, "RNVEXA", uid.c_str()), 1);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target,
              "/update_check/update_info.php?prd=RNVEXA&curVer=1&chn=7&uid=" + uid);
}

TEST_F(VersionCheckTest, LogsTheTraceAndTheSecurityWarningOnlyForPlainHttp) {
    TempDir logs;
    const std::string plain = "http://127.0.0.1:1/update_check/update_info.php";
    {
        Updater u;
        u.setLogPath("check", "log", 0, logs.path().c_str(), false);
        server.enqueue(Reply::make(503, ""));
        // The 503 reply only produces the trace entry. The plain-http call then fails at port 1
        // but still logs the warning with its full query.
        check(u, 5);
        int32_t t = 0;
        std::string b, p, l;
        EXPECT_EQ(u.checkNewVersion(plain, 5, "RNVEXA", 7, "alice", t, b, p, l), -11);
    }
    const std::string text = logs.read("check.log");
    const std::string url = server.url("update_check/update_info.php");
    EXPECT_NE(text.find("level: 257,\tFunCode: 0,\tuser_id: 0,\tstatus: \n"
                        "\tIn Vexa::Updater::checkNewVersion, line:271\n"
                        "\tMsg: current version: 5, url: " +
                        url + "\n"),
              std::string::npos)
        << text;
    // Verified https is not reported as unprotected; plain http is.
    EXPECT_EQ(text.find("without security measure! CA path: , URL: " + url), std::string::npos);
    EXPECT_NE(text.find("\tMsg: Fetching data from network without security measure! CA path: , "
                        "URL: " +
                        plain + "?prd=RNVEXA&curVer=5&chn=7&uid=alice\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\tlog_stat(): -11(Network communication error.)\n"), std::string::npos);
}

TEST_F(VersionCheckTest, Download2StreamAppendsOnlySuccessfulBodies) {
    Updater u;
    std::stringstream out;
    out << "kept|";
    server.enqueue(Reply::make(200, "body"));
    // Only a successful reply appends its body. A 500 reply or a file URL returns 11 and leaves
    // "kept|body" as it was.
    EXPECT_EQ(u.download2stream(server.url("x"), out), 0);
    server.enqueue(Reply::make(500, "error page"));
    EXPECT_EQ(u.download2stream(server.url("x"), out), 11);
    EXPECT_EQ(u.download2stream("file:///etc/hostname", out), 11);
    EXPECT_EQ(out.str(), "kept|body");
}
