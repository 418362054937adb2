// The WinHTTP side of the HTTP seam, run under Wine against nginx on
// 127.0.0.1 (tests/platform/winhttp_server.py, whose server.txt the
// environment's VEXA_WINHTTP_SERVER names). The throwaway CA goes into the
// current user's ROOT store of the test's own Wine prefix, which is all the
// system's checks need to trust the server.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

using namespace Vexa::platform;

namespace {

// Filled in field order from the file VEXA_WINHTTP_SERVER names: port, otherPort, the CA's Unix
// path, then the web root's Unix path. When the variable is unset or the file is unreadable,
// extraction fails and port stays 0, which SetUpTestSuite reports as no server.
struct Server {
    int port = 0;
    int otherPort = 0;  // a certificate the CA did not sign
    std::string caFile;
    std::string www;
};

// A Unix path of the fixture as this program sees it (Wine's Z: drive).
std::string windowsPath(const std::string& unixPath) {
    // Only the drive is put in front, so the parts stay separated by '/', which the Windows file
    // functions accept as a separator.
    return "Z:" + unixPath;
}

// Yields the whole file, or an empty string when it cannot be opened, because iterating a failed
// stream gives no characters. Binary mode keeps every byte as it is, so big.bin can be compared
// exactly.
std::string readFile(const std::string& path) {
    std::ifstream in(windowsPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const Server& server() {
    // A function-local static is built once on first use, so the server file is read a single time
    // for the whole run, whichever test asks first.
    static const Server found = [] {
        Server s;
        const char* file = std::getenv("VEXA_WINHTTP_SERVER");
        std::istringstream in(file ? readFile(file) : std::string());
        in >> s.port >> s.otherPort >> s.caFile >> s.www;
        return s;
    }();
    return found;
}

// Adds the PEM certificate to the current user's ROOT store.
bool trustRoot(const std::string& pem) {
    // Two passes: the first call, with a null buffer, only reports the DER size, and the second
    // fills a buffer of that size. CRYPT_STRING_BASE64HEADER expects the PEM's BEGIN/END lines
    // around the base64.
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
        return false;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
        return false;
    // CERT_STORE_PROV_SYSTEM_W with the current-user location opens the user's own ROOT store, not
    // the machine's.
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!store) return false;
    // CERT_STORE_ADD_REPLACE_EXISTING lets a later run in the same prefix add the same CA again
    // without failing.
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return added != FALSE;
}

// A port of 0 means the trusted server; only the refused-certificate test passes otherPort.
std::string url(const std::string& path, int port = 0) {
    return "https://127.0.0.1:" + std::to_string(port ? port : server().port) + path;
}

// One request with its answer collected.
struct Fetch {
    // The callbacks capture this, so a Fetch must stay at one address after construction;
    // ManyAtOnceThroughConnections keeps them behind unique_ptr, so growing the vector never moves
    // them.
    HttpRequest request;
    std::string body;
    std::string headers;
    int result = -1;

    explicit Fetch(const std::string& target) {
        EXPECT_TRUE(request.reset());
        request.setUrl(target);
        // Each chunk is appended as it arrives and reported as wholly taken, so body ends up as
        // the concatenation of every chunk.
        request.onBody([this](const char* data, size_t size) {
            body.append(data, size);
            return size;
        });
        request.onHeader([this](const char* data, size_t size) {
            headers.append(data, size);
            return size;
        });
    }
    // The result is stored as well as returned, so transfers run through HttpConnections can write
    // theirs into the same field and all of them are checked alike.
    int perform() { return result = request.perform(); }
};

class WinHttpTest : public ::testing::Test {
protected:
    // Runs once before every test in the suite. The CA is trusted before startHttp and before any
    // request. big is read straight from the web root and becomes the expected bytes for every
    // full transfer. Its size, 3145728 bytes, is checked so a wrong fixture fails here rather than
    // in each test.
    static void SetUpTestSuite() {
        ASSERT_NE(server().port, 0) << "no server: VEXA_WINHTTP_SERVER";
        ASSERT_TRUE(trustRoot(readFile(server().caFile)));
        startHttp();
        big = readFile(server().www + "/big.bin");
        ASSERT_EQ(big.size(), 3u * 1024 * 1024);
    }
    static void TearDownTestSuite() { stopHttp(); }
    static std::string big;
};
std::string WinHttpTest::big;

TEST_F(WinHttpTest, WholeFileArrivesByteForByte) {
    Fetch fetch(url("/big.bin"));
    ASSERT_EQ(fetch.perform(), HttpResult::kOk);
    EXPECT_EQ(fetch.request.status(), 200);
    EXPECT_EQ(fetch.request.contentLength(), int64_t(big.size()));
    EXPECT_EQ(fetch.request.bodyBytes(), int64_t(big.size()));
    EXPECT_TRUE(fetch.body == big);
    EXPECT_TRUE(fetch.request.requestSent());
    EXPECT_NE(fetch.request.protocol(), HttpProtocol::None);
    // The header callback gets the raw header block, from the status line through the blank line
    // that ends it, hence the "HTTP/" start and the "\r\n\r\n" end.
    EXPECT_EQ(fetch.headers.rfind("HTTP/", 0), 0u);
    EXPECT_EQ(fetch.headers.substr(fetch.headers.size() - 4), "\r\n\r\n");
    // "etag" here and "ETag" in RangeHonoursIfMatch both have to find the same header, so the
    // lookup has to ignore case.
    EXPECT_TRUE(fetch.request.header("etag").has_value());
    EXPECT_EQ(fetch.request.header("Content-Length"), std::to_string(big.size()));
}

TEST_F(WinHttpTest, HeadAndMissingFile) {
    Fetch head(url("/big.bin"));
    head.request.setHeadOnly();
    ASSERT_EQ(head.perform(), HttpResult::kOk);
    EXPECT_EQ(head.request.status(), 200);
    EXPECT_EQ(head.request.contentLength(), int64_t(big.size()));
    EXPECT_TRUE(head.body.empty());

    Fetch missing(url("/none.bin"));
    // A 404 still counts as kOk: the result describes the transfer, while status() carries the
    // HTTP outcome.
    ASSERT_EQ(missing.perform(), HttpResult::kOk);
    EXPECT_EQ(missing.request.status(), 404);
}

TEST_F(WinHttpTest, RangeHonoursIfMatch) {
    Fetch head(url("/big.bin"));
    head.request.setHeadOnly();
    ASSERT_EQ(head.perform(), HttpResult::kOk);
    const std::string tag = head.request.header("ETag").value_or("");
    ASSERT_FALSE(tag.empty());
    // With from = 1000001, a 206 body must equal big.substr(1000001), which is 3145728 - 1000001 =
    // 2145727 bytes.
    const int64_t from = 1000001;
    struct Case {
        std::string ifMatch;
        long status;
    };
    // The server's own ETag lets the range through (206). Any other tag fails the precondition
    // (412), and then the body is not checked.
    for (const Case& c : {Case{tag, 206}, Case{"\"other\"", 412}}) {
        SCOPED_TRACE(c.ifMatch);
        Fetch fetch(url("/big.bin"));
        fetch.request.setFirstByte(from);
        fetch.request.setHeaders({"If-Match: " + c.ifMatch});
        ASSERT_EQ(fetch.perform(), HttpResult::kOk);
        EXPECT_EQ(fetch.request.status(), c.status);
        if (c.status == 206) {
            EXPECT_TRUE(fetch.body == big.substr(size_t(from)));
        }
    }
}

bool underWine() {
    // Only Wine's ntdll exports wine_get_version, so finding it tells Wine apart from Windows.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(WinHttpTest, ServerTheRootDidNotSignIsRefused) {
    Fetch fetch(url("/big.bin", server().otherPort));
    const int result = fetch.perform();
    // Status 0 and requestSent() false show the connection was refused during the TLS handshake,
    // before any request went out.
    EXPECT_EQ(fetch.request.status(), 0);
    EXPECT_TRUE(fetch.body.empty());
    EXPECT_FALSE(fetch.request.requestSent());
    if (underWine()) {
        // Wine 8's WinHTTP reports every refused certificate as a failed
        // secure channel, without the reason Windows gives.
        EXPECT_EQ(result, 35);
        return;
    }
    EXPECT_EQ(result, HttpResult::kCertificateRefused);
    EXPECT_NE(fetch.request.certificateResult(), 0);
    // The server's certificate is unsigned by the trusted CA rather than expired, so the reason
    // must be something other than kCertificateExpired.
    EXPECT_NE(fetch.request.certificateResult(), kCertificateExpired);
}

TEST_F(WinHttpTest, ManyAtOnceThroughConnections) {
    HttpConnections connections(1024);
    ASSERT_TRUE(connections.ready());
    // Threads of their own, and a batch performed together by one.
    constexpr int kThreads = 6;
    std::vector<std::unique_ptr<Fetch>> fetches;
    for (int i = 0; i < kThreads + 4; ++i)
        fetches.push_back(std::make_unique<Fetch>(url("/big.bin")));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            fetches[i]->result = connections.perform({&fetches[i]->request, 10});
        });
    std::vector<HttpConnections::Transfer> batch;
    for (int i = kThreads; i < kThreads + 4; ++i) batch.push_back({&fetches[i]->request, 10});
    std::vector<int> results;
    // results is filled with one entry per transfer, in batch order, and copied back into each
    // Fetch so the final loop checks all ten the same way.
    connections.performTogether(batch, results);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 4; ++i) fetches[kThreads + i]->result = results[i];
    for (const auto& fetch : fetches) {
        EXPECT_EQ(fetch->result, HttpResult::kOk);
        EXPECT_EQ(fetch->request.status(), 200);
        EXPECT_TRUE(fetch->body == big);
    }
}

TEST_F(WinHttpTest, StopFromAnotherThreadEndsSlowTransfer) {
    Fetch fetch(url("/slow/big.bin"));
    std::atomic<bool> stop{false};
    std::atomic<bool> moving{false};
    // The watch callback gets the bytes received so far. moving is set on the first data, so the
    // stop comes mid-transfer, and returning false once stop is set has to end the transfer as
    // kAbortedByCallback.
    fetch.request.onWatch([&](int64_t received) {
        if (received > 0) moving = true;
        return !stop;
    });
    std::thread stopper([&] {
        // Waits for the first data for at most 200 × 50 ms = 10 s, then sets stop regardless, so
        // the test cannot hang.
        for (int i = 0; i < 200 && !moving; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch.perform(), HttpResult::kAbortedByCallback);
    stopper.join();
    EXPECT_TRUE(moving);
    // At 64 KB/s the whole file would take 48 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    EXPECT_LT(fetch.body.size(), big.size());
}

TEST_F(WinHttpTest, TimeLimitsEndSlowTransfer) {
    struct Case {
        const char* name;
        long timeout;
        long lowSpeedBytes;
        long lowSpeedSeconds;
    };
    // Each case sets one limit and leaves the other at zero. The first allows 2 s overall. The
    // second sets a low-speed floor of 1048576 bytes over 2 s, which the slow path's 64 KB/s stays
    // far below. Either way the result must be kTimedOut with part of the file.
    for (const Case& c : {Case{"overall", 2, 0, 0}, Case{"low speed", 0, 1024 * 1024, 2}}) {
        SCOPED_TRACE(c.name);
        Fetch fetch(url("/slow/big.bin"));
        fetch.request.setTimeout(c.timeout);
        fetch.request.setLowSpeed(c.lowSpeedBytes, c.lowSpeedSeconds);
        EXPECT_EQ(fetch.perform(), HttpResult::kTimedOut);
        EXPECT_LT(fetch.body.size(), big.size());
    }
}

TEST(HttpDateTest, ReadsTheThreeForms) {
    struct Case {
        const char* text;
        int64_t seconds;
    };
    // The first three cases are one instant written in the three accepted forms, so they must
    // agree, including the two-digit year "94". The leap day is checked as a date that has to
    // exist. Unparsable and empty text both give -1.
    for (const Case& c :
         {Case{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
          Case{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
          Case{"Sun Nov  6 08:49:37 1994", 784111777}, Case{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
          Case{"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599}, Case{"yesterday", -1}, Case{"", -1}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHttpDate(c.text), c.seconds);
    }
}

}  // namespace
