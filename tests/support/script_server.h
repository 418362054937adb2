#pragma once
// A scriptable HTTPS/1.1 server on 127.0.0.1 for exact bytes and faults.
//
// Typical use (with test_ca.h, trust_store.h and test_curl.h):
//   TestCa ca; ScopedTrustStore store; store.install(ca.caCertFile());
//   ScriptServer server(ca.server());
//   server.enqueue(Reply::make(200, "hello"));          // or setHandler / serveFiles
//   auto r = fetch(server.url("a.txt"), store.rootFolder());
//   EXPECT_TRUE(server.checkRequests({{"GET", "/a.txt"}}));
// A file transfer broken off after 100 bytes, then served whole:
//   int n = 0;
//   server.setHandler([&](const Request& q) {
//       Reply r = server.fileReply(q, site.path());
//       return q.method == "GET" && n++ == 0 ? r.cutAfter(100) : r; });
//
// Threads: the server runs its own io thread. Replies are computed there (the
// handler is called on it); every public member may be called from any
// thread. Records are made before the reply is sent, so once a client call
// has returned, its requests are in requests().

#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Request {
    std::string method;                    // "GET", "HEAD", ...
    std::string target;                    // request target as sent, e.g. "/pkg/a.gz?x=1"
    std::string version;                   // "HTTP/1.1"
    std::vector<std::string> headerLines;  // raw header lines, without CR LF, in order
    HeaderList headers;                    // name (original case) and value (blanks trimmed)
    std::string body;                      // request body (Content-Length framing only)
    std::size_t connection = 0;            // 1-based number of the connection it came on

    // Value of the first header whose name equals name ignoring case.
    std::optional<std::string> header(const std::string& name) const;
    // target without its query ("?..."), not decoded.
    std::string path() const;
};

// What the server sends for one request. Build it with make() or raw(), then
// chain the modifiers. Public fields so tests may inspect a reply built by
// fileReply().
struct Reply {
    // "HTTP/1.1 <status> <reason>" with the usual reason phrase, the headers
    // added later, and Content-Length (unless set with withHeader) plus
    // "Connection: close" when the connection is to be closed. A HEAD request
    // gets the head only.
    static Reply make(int status, std::string body = {});
    // head written verbatim (status line, header lines and the blank line that
    // ends them are the caller's), followed by body. Nothing is added, HEAD
    // gets the body too, and the connection is closed after it unless
    // keepOpen() is called (the server cannot know a raw reply's framing).
    static Reply raw(std::string head, std::string body = {});

    Reply& withReason(std::string reason);                   // make() only
    Reply& withHeader(std::string name, std::string value);  // make() only; order kept
    // Sends only the first n body bytes, then closes the connection (TLS
    // close_notify, then TCP close): libcurl then fails with
    // CURLE_PARTIAL_FILE after handing over exactly those n bytes.
    Reply& cutAfter(std::size_t n);
    // Waits before sending anything.
    Reply& stallBefore(std::chrono::milliseconds wait);
    // Sends the first n body bytes, waits, then goes on.
    Reply& stallAfter(std::size_t n, std::chrono::milliseconds wait);
    // Sends the body at about bytesPerSecond (slices every 100 ms, or 1 byte
    // at a time for rates under 10).
    Reply& trickle(std::size_t bytesPerSecond);
    Reply& closeConnection();  // close after this reply
    Reply& keepOpen();         // raw(): keep the connection for the next request

    // A wait that only ends at releaseStalls() or server shutdown.
    static constexpr std::chrono::milliseconds kForever = std::chrono::hours(24);

    bool isRaw = false;
    int status = 200;
    std::string reason;
    HeaderList headers;
    std::string head;  // raw() only
    std::string body;
    std::optional<std::size_t> cutAfterBytes;
    std::chrono::milliseconds stallBeforeTime{0};
    std::size_t stallAtBytes = 0;
    std::chrono::milliseconds stallTime{0};
    std::size_t bytesPerSecond = 0;  // 0: full speed
    bool close = false;
    bool keepAlive = false;  // raw() only
};

// A request a test expects, for checkRequests(): method and target must be
// equal; each header in headers must be present (name ignoring case) with
// exactly that value; each name in absent must not be present.
struct ExpectedRequest {
    std::string method;
    std::string target;
    HeaderList headers = {};
    std::vector<std::string> absent = {};
};

struct ScriptServerOptions {
    bool keepAlive = true;  // false: every reply says "Connection: close" and closes
};

class ScriptServer {
public:
    using Handler = std::function<Reply(const Request&)>;
    using Options = ScriptServerOptions;

    // Listens on 127.0.0.1, ephemeral port, TLS with cert (leaf certificate
    // PEM) and key, and starts the io thread. Throws std::runtime_error (or a
    // boost::system::system_error) when the files or the socket fail.
    explicit ScriptServer(const CertFiles& cert, Options options = {});
    ScriptServer(const CertFiles& cert, Handler handler, Options options = {});
    // File mode from the start: serveFiles(folder).
    ScriptServer(const CertFiles& cert, const std::string& folder, Options options = {});
    // Closes every connection (stalls included), stops and joins the io
    // thread. Never blocks on a client. Adds a test failure when a request
    // found no scripted reply (see setHandler).
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    unsigned short port() const { return m_port; }
    // "https://127.0.0.1:<port>/".
    std::string baseUrl() const;
    // baseUrl() + path, path with or without a leading '/'.
    std::string url(const std::string& path) const;

    // How a request is answered: the next queued reply when the queue is not
    // empty; else the handler; else "500 No Scripted Reply", and the server's
    // destructor fails the running test naming each such request (a test that
    // wants a 500 scripts one). A handler that throws gets "500 Handler
    // Failed". The handler runs on the io thread and must not block.
    void setHandler(Handler handler);
    void enqueue(Reply reply);
    // A handler of file replies from `folder` whose first GET of `path` is
    // broken off after `bytes`: a transfer cut midway that a retry resumes.
    void cutFirstGet(const std::string& folder, const std::string& path, std::size_t bytes);

    // File mode: setHandler(fileReply) over folder.
    void serveFiles(const std::string& folder);
    // The reply file mode gives for request from folder (the one given to
    // serveFiles, or the explicit one): GET/HEAD only (else 405); the target's
    // path, percent-decoded, below folder (a missing file, a folder or ".."
    // gives 404); headers ETag, Last-Modified, Content-Length,
    // Accept-Ranges; "If-Match" not matching the ETag (strong comparison,
    // "*" matches) gives 412; "Range: bytes=N-" or "bytes=N-M" gives 206 with
    // Content-Range, and 416 with "Content-Range: bytes */size" when
    // N >= size; other Range forms are ignored. Chain .cutAfter(n) etc. on
    // the result in a handler to break the transfer.
    Reply fileReply(const Request& request) const;
    Reply fileReply(const Request& request, const std::string& folder) const;
    // Overrides the ETag header value (sent exactly as given, quotes
    // included; "" sends no ETag) of the file at path ("/a/b.gz", the
    // decoded URL path). Without an override the tag is a strong tag derived
    // from the file's content. Takes effect from the next request on.
    void setEtag(const std::string& path, const std::string& value);
    void clearEtag(const std::string& path);

    // Every request received so far, in order of arrival.
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Connections accepted so far (keep-alive reuse shows as fewer).
    std::size_t connectionCount() const;
    // Waits until at least n requests arrived or timeout passed (a hang guard,
    // not a timing check); returns whether n arrived.
    bool waitForRequests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Ends the stalls and trickle pauses of every reply already begun (that
    // is, of each request already in requests()), also those not reached
    // yet: those replies go on at full speed. Later replies stall as scripted.
    void releaseStalls();

    // Success when the received requests match expected one by one and in
    // number; otherwise a failure that lists what came and what was expected.
    // Use as EXPECT_TRUE(server.checkRequests({...})).
    ::testing::AssertionResult checkRequests(const std::vector<ExpectedRequest>& expected) const;

private:
    class Core;
    friend class ScriptSession;
    std::unique_ptr<Core> m_core;
    unsigned short m_port = 0;
};

}  // namespace vexa::test
