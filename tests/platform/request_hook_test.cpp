// The rules every request gets from the platform's request hook, checked
// with raw libcurl handles against real servers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/proxy.h"
#include "platform/trust_store.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_curl.h"
#include "tests/support/trust_store.h"

using namespace vexa::test;

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A handle with only the hook applied, as the system's requests have it.
struct HookedRequest {
    explicit HookedRequest(const std::string& url,
                           long connectTimeout = Vexa::platform::kConnectTimeoutSeconds)
        : curl(curl_easy_init()) {
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        EXPECT_TRUE(Vexa::platform::configureRequest(curl.get(), connectTimeout));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &output);
    }
    CURLcode perform() { return curl_easy_perform(curl.get()); }
    CurlHandle curl;
    std::string output;
};

// A plain-TCP listener on 127.0.0.1 whose connections a thread handles.
class TcpListener {
public:
    TcpListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~TcpListener() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        if (worker.joinable()) worker.join();
    }
    int fd;
    unsigned short port;
    std::thread worker;
};

// An HTTP proxy that answers one CONNECT with "200 Connection established"
// and then relays bytes both ways.
class ConnectProxy : public TcpListener {
public:
    ConnectProxy() {
        worker = std::thread([this] { serve(); });
    }

private:
    void serve() {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[16384];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) return void(::close(client));
            request.append(buffer, size_t(n));
        }
        unsigned port = 0;
        std::sscanf(request.c_str(), "CONNECT %*[^:]:%u", &port);
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(upstream);
            ::close(client);
            return;
        }
        const char reply[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!::write(client, reply, sizeof reply - 1);
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, 10000) <= 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                done = n <= 0 || ::write(fds[1 - i].fd, buffer, size_t(n)) != n;
            }
            if (done) break;
        }
        ::close(upstream);
        ::close(client);
    }
};

class RequestHookTest : public ::testing::Test {
protected:
    RequestHookTest() { store.install(ca.caCertFile()); }
    TestCa ca;
    ScopedTrustStore store;
};

}  // namespace

TEST_F(RequestHookTest, TrustsTheUsersRootFolderWithVerificationOn) {
    EXPECT_EQ(Vexa::platform::rootStoreFolder(), store.rootFolder());
    ScriptServer server(ca.server());
    server.enqueue(Reply::make(200, "trusted"));
    HookedRequest ok(server.url("a"));
    EXPECT_EQ(ok.perform(), CURLE_OK);
    EXPECT_EQ(ok.output, "trusted");

    TestCa stranger("Stranger CA");
    ScriptServer other(stranger.server());
    HookedRequest refused(other.url("a"));
    EXPECT_EQ(refused.perform(), CURLE_PEER_FAILED_VERIFICATION);
}

// HTTP/2 where the server offers it over TLS, HTTP/1.1 where it does not
// (the test server speaks only HTTP/1.1).
TEST_F(RequestHookTest, SpeaksHttp2WhereOfferedAndHttp11Elsewhere) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    TempDir site;
    site.write("f.txt", "content");
    NginxServer nginx(site.path(), ca.server());
    ScriptServer http11(ca.server(), site.path());
    const struct Case {
        std::string url;
        long version;
        const char* statusLine;
    } cases[] = {
        {nginx.url("f.txt"), long(CURL_HTTP_VERSION_2_0), "HTTP/2 200 \r\n"},
        {http11.url("f.txt"), long(CURL_HTTP_VERSION_1_1), "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HookedRequest hooked(c.url);
        curl_easy_setopt(hooked.curl.get(), CURLOPT_HEADER, 1L);
        ASSERT_EQ(hooked.perform(), CURLE_OK);
        long version = 0;
        curl_easy_getinfo(hooked.curl.get(), CURLINFO_HTTP_VERSION, &version);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(hooked.output.rfind(c.statusLine, 0), 0u) << hooked.output;
        EXPECT_NE(hooked.output.find("content"), std::string::npos);
    }
}

TEST_F(RequestHookTest, ProxyConnectHeadersStayHidden) {
    ScriptServer server(ca.server());
    server.enqueue(Reply::make(200, "through the proxy"));
    ConnectProxy proxy;
    // Proxies come from the usual environment variables.
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port);
    setenv("https_proxy", proxyUrl.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    HookedRequest request(server.url("a"));
    curl_easy_setopt(request.curl.get(), CURLOPT_HEADER, 1L);
    const CURLcode code = request.perform();
    unsetenv("https_proxy");
    ASSERT_EQ(code, CURLE_OK);
    EXPECT_EQ(request.output.find("Connection established"), std::string::npos);
    EXPECT_EQ(request.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << request.output;
    EXPECT_EQ(server.requestCount(), 1u);
}

// Through squid with basic authentication: the proxy URL's credentials are
// used, and a 407 (none given, or wrong ones) is told apart from other
// failures.
TEST_F(RequestHookTest, AuthenticatingProxyFromTheEnvironment) {
    if (!SquidProxy::available()) GTEST_SKIP() << "squid missing (package squid)";
    ScriptServer server(ca.server(), [](const Request&) { return Reply::make(200, "through"); });
    SquidProxy proxy("alice", "s3cret");
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    struct Case {
        std::string proxyUrl;
        bool fetched;
        bool wantsPassword;
    };
    const Case cases[] = {
        {proxy.url("alice", "s3cret"), true, false},
        {proxy.url(), false, true},
        {proxy.url("alice", "wrong"), false, true},
    };
    for (const Case& c : cases) {
        setenv("https_proxy", c.proxyUrl.c_str(), 1);
        HookedRequest request(server.url("a"));
        const CURLcode code = request.perform();
        EXPECT_EQ(code == CURLE_OK, c.fetched) << c.proxyUrl << ": " << code;
        EXPECT_EQ(Vexa::platform::proxyWantsPassword(request.curl.get()), c.wantsPassword)
            << c.proxyUrl;
        if (c.fetched) {
            EXPECT_EQ(request.output, "through");
        }
    }
    unsetenv("https_proxy");
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(proxy.tunnelled(server.port())) << proxy.accessLog();
}

TEST(ProxySettings, PasswordsAreNeverShown) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://alice:s3cret@proxy.example:3128", "http://alice:***@proxy.example:3128/"},
        {"http://alice:p%40ss@10.0.0.1:8080/", "http://alice:***@10.0.0.1:8080/"},
        {"proxy.example:3128", "http://proxy.example:3128/"},
        {"http://alice@proxy.example", "http://alice@proxy.example/"},
        {"http://alice:s3cret@[::1", "(unreadable)"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(Vexa::platform::withoutPassword(url), shown);

    unsetenv("http_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
    unsetenv("https_proxy");
    setenv("no_proxy", "localhost", 1);
    unsetenv("NO_PROXY");
    EXPECT_EQ(Vexa::platform::proxySettingsForLog(), "");  // no proxy, nothing to say
    setenv("https_proxy", "http://alice:s3cret@proxy.example:3128", 1);
    EXPECT_EQ(Vexa::platform::proxySettingsForLog(),
              "https_proxy=http://alice:***@proxy.example:3128/ no_proxy=localhost");
    unsetenv("https_proxy");
    unsetenv("no_proxy");
}

TEST_F(RequestHookTest, OnlyHttpAndHttpsAreSpoken) {
    TempDir dir;
    const std::string secret = dir.write("secret.txt", "local file");
    HookedRequest local("file://" + secret);
    EXPECT_EQ(local.perform(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(local.output, "");

    // Not even when a server redirects there.
    ScriptServer server(ca.server());
    server.enqueue(Reply::make(302, "").withHeader("Location", "file://" + secret));
    HookedRequest redirected(server.url("r"));
    curl_easy_setopt(redirected.curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    EXPECT_EQ(redirected.perform(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(redirected.output.find("local file"), std::string::npos);
}

TEST_F(RequestHookTest, SilentHostsGiveUpAfterTheConnectTimeout) {
    // The listener completes TCP connections but never answers the TLS
    // handshake; libcurl's own default would wait five minutes. The
    // product's 5 s are shortened here: what counts is that the hook's
    // time-out, not another limit, ends the wait.
    TcpListener silent;
    HookedRequest request("https://127.0.0.1:" + std::to_string(silent.port) + "/", 2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request.perform(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
