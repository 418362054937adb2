#pragma once
// The one way the program makes HTTP requests. HttpRequest is one reusable
// request (its connection kept for the next one); HttpConnections runs the
// requests of several threads at once on shared connections. libcurl
// implements both on Linux (http_curl.cpp), WinHTTP on Windows
// (http_winhttp.cpp); nothing above this header sees the library.
//
// A request: a method (GET, or HEAD with headOnly), a URL, extra request
// headers ("If-Match: ...", "If-None-Match: ...", "If-Modified-Since: ..."),
// a first byte (the Range), an overall and a low-speed time limit; the
// answer's header lines and body bytes stream to callbacks on the thread
// that performs it. Every request gets the same trust and transport rules:
// verification on, the user's root store trusted besides the system's,
// HTTP/2 where the server offers it, http and https only, a connect
// time-out (on Linux the request hook of trust_store.h; on Windows the
// system's checks, which already trust the user's ROOT store).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa::platform {

// The connect time-out of a request unless told otherwise. It covers the
// TCP connection and the TLS handshake, which take well under a second on
// loopback and on real networks alike (a few round trips); 5 s still leave
// room for two lost SYNs (sent at 0, 1 and 3 s) and a handshake over a slow
// link, and a server that accepts and never answers costs no more than that.
inline constexpr long kConnectTimeoutSeconds = 5;

// How a request ended: 0 with an answer in full, else why not. The values
// are libcurl's codes (logs and records show them as raw codes); another
// implementation maps its failures onto them.
namespace HttpResult {
inline constexpr int kOk = 0;
inline constexpr int kFailedInit = 2;
inline constexpr int kCouldNotConnect = 7;
inline constexpr int kPartialFile = 18;
inline constexpr int kWriteError = 23;  // a callback took fewer bytes than given
inline constexpr int kTimedOut = 28;    // the overall or the low-speed limit
inline constexpr int kAbortedByCallback = 42;
inline constexpr int kCertificateRefused = 60;  // see certificateResult()
}  // namespace HttpResult

// Why a server's certificate was refused, numbered as OpenSSL's
// verification results; the ones the program tells apart.
inline constexpr long kCertificateNotYetValid = 9;
inline constexpr long kCertificateExpired = 10;

enum class HttpProtocol {
    None,   // no answer yet
    Http1,  // HTTP/1.x: a connection of its own
    Http2,  // HTTP/2 or later: a stream sharing its connection
};

// The network library's process-wide state: set up once before any other
// thread starts, released once at the end.
void startHttp();
void stopHttp();

// The seconds since 1970 of an HTTP date (three-letter month names), -1
// when it is none.
int64_t parseHttpDate(const std::string& text);

class HttpRequest {
public:
    // Takes the bytes given; fewer end the request (HttpResult::kWriteError).
    using Sink = std::function<size_t(const char* data, size_t size)>;
    // Called with the body bytes so far at least once a second, also while
    // nothing arrives; false ends the request (kAbortedByCallback).
    using Watch = std::function<bool(int64_t received)>;

    HttpRequest();
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Forgets the last request's settings (its connection stays for reuse)
    // and applies the request hook. False when the library refused any rule
    // of it: the request must then not be performed.
    [[nodiscard]] bool reset(long connectTimeoutSeconds = kConnectTimeoutSeconds);

    void setUrl(const std::string& url);
    void setHeadOnly();                                      // HEAD instead of GET
    void setFirstByte(int64_t byte);                         // "Range: bytes=<byte>-"
    void setHeaders(const std::vector<std::string>& lines);  // "Name: value" each
    void setTimeout(long seconds);                           // overall; 0 none
    // Ended when slower than bytesPerSecond for seconds (0: no rule). Under
    // HttpConnections the rule is kept there instead.
    void setLowSpeed(long bytesPerSecond, long seconds);
    // Under HttpConnections: wait for a connection that can carry it as a
    // stream rather than open one more while the first is being made.
    void setWaitToShare();
    // Header lines of every answer, each with its CR LF (interim answers
    // and the final one, which starts again with its "HTTP/" status line).
    void onHeader(Sink sink);
    void onBody(Sink sink);
    void onWatch(Watch watch);

    // Runs the request on this thread; an HttpResult code.
    int perform();

    // Facts of the answer, also from inside the callbacks.
    long status() const;            // the last answer's HTTP status; 0 none
    int64_t contentLength() const;  // -1 when the answer announced none
    int64_t bodyBytes() const;
    HttpProtocol protocol() const;
    // The request went out: its connection and TLS handshake were made.
    bool requestSent() const;
    // The value of a header of the last answer (name in any case).
    std::optional<std::string> header(const char* name) const;
    // The proxy's status to the tunnel request (CONNECT); 0 when none answered.
    long proxyConnectStatus() const;
    // The proxy answered the tunnel request with 407.
    bool proxyWantsPassword() const;
    // Why the server's certificate was refused (kCertificate..., or another
    // non-zero result); 0 when it was not.
    long certificateResult() const;

    struct Impl;
    Impl& impl() { return *d; }

private:
    std::unique_ptr<Impl> d;
};

// Requests of several threads on shared connections: to an HTTP/2 server
// every request in flight runs as a stream of one connection, after a
// single handshake; to an HTTP/1.1 server at most kMaxConnections
// connections are opened.
//
// A thread hands its prepared request to perform() and waits there; the
// request runs on this object's own thread, which is also where its
// callbacks are called. Deadlines and a stop through the watch work as with
// HttpRequest::perform. The low-speed rule (lowSpeedLimit for the given
// seconds) is kept here: streams of one connection share its bandwidth, so
// a stream, or a request still waiting for its answer, is judged by what
// all of them move together (a link of 64 KB/s carries 64 streams at 1
// KB/s each, and is not slow); a request on a connection of its own
// (HTTP/1.x) is judged by its own bytes.
class HttpConnections {
public:
    // Connections to one host: six, as browsers open over HTTP/1.1.
    static constexpr long kMaxConnections = 6;

    explicit HttpConnections(long lowSpeedLimit);
    // Every perform must have returned.
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    // False when the library could not make them (then callers perform on
    // their own).
    bool ready() const;

    struct Transfer {
        HttpRequest* request;
        long lowSpeedSeconds;  // ended when slower than lowSpeedLimit this long
    };
    // Runs the request as HttpRequest::perform does and returns its result
    // (HttpResult::kTimedOut when found too slow).
    int perform(const Transfer& transfer);
    // Runs them all at once and returns when every one has ended, with each
    // one's result in results.
    void performTogether(const std::vector<Transfer>& transfers, std::vector<int>& results);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// Requests performed together on the calling thread, on connections this
// object keeps between calls (over HTTP/2 one carries them all); each keeps
// its own low-speed rule.
class HttpGroup {
public:
    HttpGroup();
    ~HttpGroup();
    HttpGroup(const HttpGroup&) = delete;
    HttpGroup& operator=(const HttpGroup&) = delete;

    // Runs them all and returns when every one has ended, with each one's
    // result in results (kFailedInit for one that could not start).
    void performTogether(const std::vector<HttpRequest*>& requests, std::vector<int>& results);

private:
    void* multi = nullptr;
};

}  // namespace Vexa::platform
