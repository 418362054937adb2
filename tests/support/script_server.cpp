/*
 * Provides a scripted HTTPS test server built on Boost.Asio and OpenSSL. Core owns the TLS
 * context, the listening socket and one io thread; each accepted connection becomes a
 * ScriptSession that handshakes, reads a request head and body, asks Core::replyFor for a Reply
 * and writes it with optional delays, trickling, truncation and closing. replyFor records every
 * request under m_mutex and answers from the reply queue first, then from the handler, and
 * otherwise with a 500 that the destructor reports as a test failure. The public ScriptServer
 * methods change the handler, queue, folder and ETags from the test thread under that mutex.
 * fileReply serves static files with ETags, If-Match and single byte ranges.
 */
#include "tests/support/script_server.h"

#include "tests/support/temp_dir.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace vexa::test {
namespace {

// Caps the input buffer and the accepted Content-Length; a head that does not fit fails
// async_read_until, and the connection is closed.
constexpr std::size_t kMaxRequestBytes = 1 << 20;
// A trickled body goes out in slices of bytesPerSecond / 10 bytes, one slice per interval.
constexpr std::chrono::milliseconds kTrickleInterval{100};
constexpr std::chrono::milliseconds kCloseNotifyGrace{2000};

// Bytes go through unsigned char so that non-ASCII characters never reach std::tolower as negative
// values.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Only spaces and tabs count as blanks; an all-blank string becomes empty.
std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Any status missing from the table gets the generic reason "Status".
const char* reasonFor(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 412:
            return "Precondition Failed";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

bool hasHeader(const HeaderList& headers, const std::string& name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Parses the head (request line and header lines, up to the blank line).
Request parseHead(const std::string& head) {
    // The first line is split on whitespace into method, target and version, and missing words
    // stay empty. CRs are stripped so both CRLF and bare LF heads parse. A header line without a
    // colon is kept with an empty value, and parsing stops at the first blank line.
    Request request;
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        std::size_t end = head.find('\n', pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            first = false;
            std::istringstream words(line);
            words >> request.method >> request.target >> request.version;
            continue;
        }
        if (line.empty()) break;
        request.headerLines.push_back(line);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            request.headers.emplace_back(line, std::string());
        else
            request.headers.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
    }
    return request;
}

// Decodes "%XX" escapes, e.g. "%2F" to "/". A malformed or truncated escape such as "%zz" or a
// final "%4" is copied literally.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Formats UTC time in the fixed HTTP date form via gmtime_r and the name tables; time 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&when, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buffer;
}

// A strong tag that changes whenever the content does (FNV-1a, 64 bits).
std::string contentTag(const std::string& content) {
    // Each byte is XORed into the hash, which is then multiplied by the prime.
    unsigned long long hash = 1469598103934665603ULL;
    for (unsigned char c : content) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char buffer[40];
    // The tag is the quoted 16-digit hex hash, a dash and the content size in hex, so a 255-byte
    // file's tag ends in "-ff" plus the closing quote; the longest form fits in the buffer.
    std::snprintf(buffer, sizeof buffer, "\"%016llx-%zx\"", hash, content.size());
    return buffer;
}

bool ifMatchAccepts(const std::string& headerValue, const std::string& etag) {
    // "*" accepts any tag, even an empty one.
    if (trimBlanks(headerValue) == "*") return true;
    // An empty tag, which setEtag with "" produces, fails every If-Match other than "*".
    if (etag.empty() || etag.rfind("W/", 0) == 0)
        return false;  // If-Match compares strongly: weak tags never match
    std::stringstream list(headerValue);
    std::string item;
    // List items are compared exactly, quotes included, after trimming blanks.
    while (std::getline(list, item, ','))
        if (trimBlanks(item) == etag) return true;
    return false;
}

// "bytes=N-" or "bytes=N-M" (one range). Returns false for anything else.
bool parseRange(const std::string& value, unsigned long long& first,
                std::optional<unsigned long long>& last) {
    // Suffix ranges such as "bytes=-500" fail on dash == 0. A multi-range such as "bytes=0-1,5-6"
    // fails because "1,5-6" is not all digits. Numbers are limited to 18 digits, so stoull cannot
    // overflow. "bytes=100-" gives first 100 and no last, and "bytes=5-3" is rejected.
    const std::string v = trimBlanks(value);
    if (v.rfind("bytes=", 0) != 0) return false;
    const std::string spec = v.substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    const std::string a = spec.substr(0, dash);
    const std::string b = spec.substr(dash + 1);
    auto allDigits = [](const std::string& s) {
        return !s.empty() && s.size() <= 18 &&
               std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (!allDigits(a) || (!b.empty() && !allDigits(b))) return false;
    first = std::stoull(a);
    last.reset();
    if (!b.empty()) {
        last = std::stoull(b);
        if (*last < first) return false;
    }
    return true;
}

std::string describe(const Request& r) {
    std::string text = r.method + " " + r.target;
    for (const auto& line : r.headerLines) text += "\n        " + line;
    return text;
}

std::string describe(const ExpectedRequest& e) {
    std::string text = e.method + " " + e.target;
    for (const auto& h : e.headers) text += "\n        " + h.first + ": " + h.second;
    for (const auto& name : e.absent) text += "\n        (no " + name + ")";
    return text;
}

// Empty when r satisfies e, else why not.
std::string mismatch(const Request& r, const ExpectedRequest& e) {
    // Each difference is appended with a leading space, e.g. " method missing Range". Header names
    // are matched case-insensitively through Request::header, and values must match exactly.
    std::string why;
    if (r.method != e.method) why += " method";
    if (r.target != e.target) why += " target";
    for (const auto& h : e.headers) {
        const auto value = r.header(h.first);
        if (!value)
            why += " missing " + h.first;
        else if (*value != h.second)
            why += " " + h.first + " is \"" + *value + "\"";
    }
    for (const auto& name : e.absent)
        if (r.header(name)) why += " unwanted " + name;
    return why;
}

}  // namespace

// ---------------------------------------------------------------- Request, Reply

std::optional<std::string> Request::header(const std::string& name) const {
    // With duplicate headers, the first one in request order wins.
    for (const auto& h : headers)
        if (equalsIgnoreCase(h.first, name)) return h.second;
    return std::nullopt;
}

std::string Request::path() const {
    // Drops the query; with no '?', find yields npos and the whole target is kept, so "/a?b=1"
    // gives "/a".
    return target.substr(0, target.find('?'));
}

Reply Reply::make(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.reason = reasonFor(status);
    reply.body = std::move(body);
    return reply;
}

// A raw head is sent verbatim: no Content-Length or Connection is added, the body is sent even for
// HEAD, and the connection closes afterwards unless keepOpen() was called.
Reply Reply::raw(std::string head, std::string body) {
    Reply reply;
    reply.isRaw = true;
    reply.head = std::move(head);
    reply.body = std::move(body);
    return reply;
}

Reply& Reply::withReason(std::string text) {
    reason = std::move(text);
    return *this;
}
Reply& Reply::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
// The body is truncated to n bytes without a Connection: close header, and the connection is
// closed afterwards.
Reply& Reply::cutAfter(std::size_t n) {
    cutAfterBytes = n;
    return *this;
}
Reply& Reply::stallBefore(std::chrono::milliseconds wait) {
    stallBeforeTime = wait;
    return *this;
}
// Pauses the body for `wait` once n body bytes are sent; a point beyond the sent body is never
// reached.
Reply& Reply::stallAfter(std::size_t n, std::chrono::milliseconds wait) {
    stallAtBytes = n;
    stallTime = wait;
    return *this;
}
Reply& Reply::trickle(std::size_t rate) {
    bytesPerSecond = rate;
    return *this;
}
Reply& Reply::closeConnection() {
    close = true;
    return *this;
}
Reply& Reply::keepOpen() {
    keepAlive = true;
    return *this;
}

// ---------------------------------------------------------------- Core

class ScriptSession;

// Created by the ScriptServer constructors and used by both the io thread and the test thread; the
// fields under m_mutex are the only ones those threads share.
class ScriptServer::Core {
public:
    Core(const CertFiles& cert, Options options)
        : m_options(options), m_ssl(ssl::context::tls_server) {
        m_ssl.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3);
        m_ssl.use_certificate_chain_file(cert.certFile);
        m_ssl.use_private_key_file(cert.keyFile, ssl::context::pem);
        m_acceptor.open(tcp::v4());
        // Port 0 lets the kernel choose; port() reads the choice back from the acceptor.
        m_acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        m_acceptor.listen();
        // The first accept is queued before run() starts, so the io_context has work and run()
        // does not return at once.
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }

    void shutdown();
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

    Reply replyFor(const Request& request);

    const Options m_options;
    ssl::context m_ssl;
    std::atomic<bool> m_stopping{false};
    std::atomic<unsigned> m_releases{0};  // releaseStalls() calls so far

    // Guards m_requests through m_connections; m_arrived is signalled after each recorded request.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<Request> m_requests;
    std::deque<Reply> m_queue;
    Handler m_handler;
    std::vector<std::string> m_unscripted;  // "METHOD target" of requests nothing answered
    // ETag overrides keyed by decoded request path, consulted by fileReply before it hashes the
    // content.
    std::map<std::string, std::string> m_etags;
    std::string m_folder;
    std::size_t m_connections = 0;

    // Declared after the TLS context: destroying the io_context destroys the
    // sessions still held by its handlers, and their streams need the context.
    asio::io_context m_io;
    tcp::acceptor m_acceptor{m_io};
    std::vector<std::weak_ptr<ScriptSession>> m_sessions;  // io thread only
    std::thread m_thread;

    // Runs the member on every session that is still alive; it must run on the io thread, since
    // m_sessions is touched only there.
    void forEachScriptSession(void (ScriptSession::*action)());

private:
    void accept();
};

// One connection: TLS handshake, then requests answered one after another.
// Lives on the io thread only; kept alive by the handlers of its pending
// operations.
class ScriptSession : public std::enable_shared_from_this<ScriptSession> {
public:
    // m_in is capped at kMaxRequestBytes; m_number is the 1-based connection number copied into
    // each request.
    ScriptSession(ScriptServer::Core& core, tcp::socket socket, std::size_t number)
        : m_core(core),
          m_stream(std::move(socket), core.m_ssl),
          m_in(kMaxRequestBytes),
          m_timer(core.m_io),
          m_number(number) {}

    // A failed handshake just closes the connection; no request is recorded.
    void start() {
        m_stream.async_handshake(ssl::stream_base::server,
                                 [self = shared_from_this()](boost::system::error_code ec) {
                                     if (ec)
                                         self->closeNow();
                                     else
                                         self->readRequest();
                                 });
    }

    // Drops the connection at once (server shutdown).
    void closeNow() {
        // m_closed makes repeated calls harmless. Errors are ignored because the peer may already
        // be gone. Cancelling the timer wakes a pending wait, whose handler then sees m_closed and
        // stops.
        if (m_closed) return;
        m_closed = true;
        boost::system::error_code ignored;
        m_stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.lowest_layer().close(ignored);
        m_timer.cancel();
    }

    // Ends a stall or trickle pause in progress; the reply goes on.
    void release() {
        // The guard keeps release() from cancelling finish()'s close_notify grace timer, which is
        // not a stall.
        if (m_waiting) m_timer.cancel();
    }

private:
    void readRequest() {
        // async_read_until may read past the blank line, so the start of the body or of a
        // pipelined request can stay in m_in.
        asio::async_read_until(m_stream, m_in, "\r\n\r\n",
                               [self = shared_from_this()](boost::system::error_code ec,
                                                           std::size_t n) { self->onHead(ec, n); });
    }

    // n includes the terminating "\r\n\r\n". A non-numeric Content-Length parses as 0, and a
    // length over the cap drops the connection. If the body is already buffered it is taken at
    // once; otherwise only the missing bytes are read.
    void onHead(boost::system::error_code ec, std::size_t n) {
        if (ec || m_closed) return closeNow();
        std::string head(asio::buffers_begin(m_in.data()), asio::buffers_begin(m_in.data()) + n);
        m_in.consume(n);
        m_request = parseHead(head);
        m_request.connection = m_number;
        std::size_t length = 0;
        if (const auto value = m_request.header("Content-Length"))
            length = static_cast<std::size_t>(std::strtoull(value->c_str(), nullptr, 10));
        if (length > kMaxRequestBytes) return closeNow();
        if (m_in.size() >= length) return takeBody(length);
        asio::async_read(
            m_stream, m_in, asio::transfer_exactly(length - m_in.size()),
            [self = shared_from_this(), length](boost::system::error_code ec, std::size_t) {
                if (ec) return self->closeNow();
                self->takeBody(length);
            });
    }

    void takeBody(std::size_t length) {
        m_request.body.assign(asio::buffers_begin(m_in.data()),
                              asio::buffers_begin(m_in.data()) + length);
        // Consuming exactly the body leaves any following pipelined bytes for the next
        // readRequest.
        m_in.consume(length);
        respond();
    }

    void respond() {
        // Taken before the request is recorded: a releaseStalls() by a test
        // that saw the request then covers every wait of this reply.
        m_releasesAtStart = m_core.m_releases.load();
        // The reply is chosen on the io thread, so a handler that blocks delays every connection.
        Reply reply = m_core.replyFor(m_request);
        const bool isHead = m_request.method == "HEAD";
        const auto connection = m_request.header("Connection");
        // An HTTP/1.0 request counts as closing whatever its Connection header says.
        const bool clientCloses = (connection && equalsIgnoreCase(*connection, "close")) ||
                                  m_request.version == "HTTP/1.0";
        // Besides explicit closes, a raw reply closes unless keepOpen() was called, and a cut
        // reply always closes, so the truncation is followed by end of stream.
        m_closeAfter = reply.close || !m_core.m_options.keepAlive || clientCloses ||
                       (reply.isRaw && !reply.keepAlive) || reply.cutAfterBytes.has_value();

        if (reply.isRaw) {
            m_head = reply.head;
            m_body = reply.body;
        } else {
            m_head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
            for (const auto& h : reply.headers) m_head += h.first + ": " + h.second + "\r\n";
            // Content-Length is the full body size even for HEAD, where the body is dropped below,
            // and even for a cut reply, so the client sees fewer bytes than announced.
            if (!hasHeader(reply.headers, "Content-Length"))
                m_head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            // A cut reply gets no Connection: close, so its ending looks like an unexpected drop.
            if (m_closeAfter && !reply.cutAfterBytes && !hasHeader(reply.headers, "Connection"))
                m_head += "Connection: close\r\n";
            m_head += "\r\n";
            m_body = isHead ? std::string() : reply.body;
        }
        // m_limit is the number of body bytes to send: body 1000 with cutAfter(300) gives 300;
        // cutAfter(5000) gives 1000.
        m_limit =
            reply.cutAfterBytes ? std::min(*reply.cutAfterBytes, m_body.size()) : m_body.size();
        m_sent = 0;
        m_stallPending = reply.stallTime.count() > 0;
        m_stallAt = reply.stallAtBytes;
        m_stallTime = reply.stallTime;
        // trickle(50000) sends 5000 bytes every 100 ms; trickle(4) sends 1 byte every 250 ms;
        // trickle(0) sends each stretch in one write.
        m_slice =
            reply.bytesPerSecond == 0 ? 0 : std::max<std::size_t>(1, reply.bytesPerSecond / 10);
        m_sliceInterval = reply.bytesPerSecond >= 10 || reply.bytesPerSecond == 0
                              ? kTrickleInterval
                              : std::chrono::milliseconds(1000 / reply.bytesPerSecond);

        // A stall before the reply delays even the status line.
        if (reply.stallBeforeTime.count() > 0)
            wait(reply.stallBeforeTime, &ScriptSession::writeHead);
        else
            writeHead();
    }

    // Waits, then calls next; an early end by release() goes on too, an end
    // by closing the connection does not. No wait at all once releaseStalls()
    // was called after this reply began.
    void wait(std::chrono::milliseconds time, void (ScriptSession::*next)()) {
        // A releaseStalls() made after this reply began, even between its waits, skips every
        // remaining wait.
        if (m_core.m_releases.load() != m_releasesAtStart) return ((*this).*next)();
        m_waiting = true;
        m_timer.expires_after(time);
        // The handler runs both on expiry and on cancel, because the error code is ignored, so
        // release() moves the reply on; only a closed session or server shutdown ends it.
        m_timer.async_wait([self = shared_from_this(), next](boost::system::error_code) {
            self->m_waiting = false;
            if (self->m_closed || self->m_core.m_stopping) return;
            ((*self).*next)();
        });
    }

    void writeHead() {
        // m_head is a member, so the buffer outlives the asynchronous write.
        asio::async_write(m_stream, asio::buffer(m_head),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->sendBody();
                          });
    }

    void sendBody() {
        // The stall check comes before the end check, so stallAfter(0, t) pauses right after the
        // head, and a stall exactly at m_limit still happens before finish().
        if (m_stallPending && m_sent >= m_stallAt) {
            m_stallPending = false;
            return wait(m_stallTime, &ScriptSession::sendBody);
        }
        if (m_sent >= m_limit) return finish();
        std::size_t end = m_limit;
        // Each write ends at the nearest of m_limit, the stall point and the slice end. Body 1000
        // with stallAfter(400) writes 0–400, waits, then writes 400–1000.
        if (m_stallPending) end = std::min(end, m_stallAt);
        if (m_slice) end = std::min(end, m_sent + m_slice);
        asio::async_write(
            m_stream, asio::buffer(m_body.data() + m_sent, end - m_sent),
            [self = shared_from_this(), end](boost::system::error_code ec, std::size_t) {
                if (ec) return self->closeNow();
                self->m_sent = end;
                // The pause between slices is skipped after the last slice, so finish() follows
                // without an extra interval.
                if (self->m_slice && end < self->m_limit)
                    self->wait(self->m_sliceInterval, &ScriptSession::sendBody);
                else
                    self->sendBody();
            });
    }

    void finish() {
        // On keep-alive the same session reads the next request on this connection.
        if (!m_closeAfter) return readRequest();
        // close_notify, then close; a client that never answers the
        // close_notify is cut off after a grace time.
        m_timer.expires_after(kCloseNotifyGrace);
        // The grace timer and the shutdown completion both call closeNow(); whichever comes first
        // closes, and the other does nothing because of m_closed.
        m_timer.async_wait(
            [self = shared_from_this()](boost::system::error_code) { self->closeNow(); });
        m_stream.async_shutdown(
            [self = shared_from_this()](boost::system::error_code) { self->closeNow(); });
    }

    ScriptServer::Core& m_core;
    ssl::stream<tcp::socket> m_stream;
    asio::streambuf m_in;
    asio::steady_timer m_timer;
    const std::size_t m_number;
    Request m_request;

    std::string m_head;
    std::string m_body;
    std::size_t m_limit = 0;
    std::size_t m_sent = 0;
    bool m_closeAfter = false;
    bool m_stallPending = false;
    std::size_t m_stallAt = 0;
    std::chrono::milliseconds m_stallTime{0};
    std::size_t m_slice = 0;
    std::chrono::milliseconds m_sliceInterval{kTrickleInterval};
    unsigned m_releasesAtStart = 0;
    bool m_waiting = false;
    bool m_closed = false;
};

void ScriptServer::Core::accept() {
    // Re-arms after every accept, including failed ones, until m_stopping is set. The number is
    // taken under the mutex because connectionCount() reads it from the test thread. Expired
    // sessions are pruned on each accept.
    m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (m_stopping) return;
        if (!ec) {
            std::size_t number;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                number = ++m_connections;
            }
            auto session = std::make_shared<ScriptSession>(*this, std::move(socket), number);
            m_sessions.erase(
                std::remove_if(m_sessions.begin(), m_sessions.end(),
                               [](const std::weak_ptr<ScriptSession>& w) { return w.expired(); }),
                m_sessions.end());
            m_sessions.push_back(session);
            session->start();
        }
        accept();
    });
}

void ScriptServer::Core::forEachScriptSession(void (ScriptSession::*action)()) {
    for (const auto& weak : m_sessions)
        if (auto session = weak.lock()) ((*session).*action)();
}

// The work is posted so the acceptor and sessions are touched only on the io thread. m_io.stop()
// abandons pending handlers, and join waits for the thread to finish.
void ScriptServer::Core::shutdown() {
    asio::post(m_io, [this] {
        m_stopping = true;
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        forEachScriptSession(&ScriptSession::closeNow);
        m_io.stop();
    });
    if (m_thread.joinable()) m_thread.join();
}

Reply ScriptServer::Core::replyFor(const Request& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The request is recorded and waiters are woken before a reply is chosen, so
        // waitForRequests sees it even when the reply then stalls.
        m_requests.push_back(request);
        m_arrived.notify_all();
        // Queued replies come first, in FIFO order, whatever the request's target.
        if (!m_queue.empty()) {
            Reply reply = std::move(m_queue.front());
            m_queue.pop_front();
            return reply;
        }
        // The handler is copied out and called after the lock is released, so it can call methods
        // such as fileReply that lock m_mutex without deadlocking.
        handler = m_handler;
        if (!handler) m_unscripted.push_back(request.method + " " + request.target);
    }
    if (!handler) return Reply::make(500, "no scripted reply\n").withReason("No Scripted Reply");
    try {
        // A handler exception becomes a 500 whose body is the exception text.
        return handler(request);
    } catch (const std::exception& e) {
        return Reply::make(500, std::string(e.what()) + "\n").withReason("Handler Failed");
    }
}

// ---------------------------------------------------------------- ScriptServer

ScriptServer::ScriptServer(const CertFiles& cert, Options options)
    : m_core(std::make_unique<Core>(cert, options)), m_port(m_core->port()) {}

ScriptServer::ScriptServer(const CertFiles& cert, Handler handler, Options options)
    : ScriptServer(cert, options) {
    setHandler(std::move(handler));
}

ScriptServer::ScriptServer(const CertFiles& cert, const std::string& folder, Options options)
    : ScriptServer(cert, options) {
    serveFiles(folder);
}

ScriptServer::~ScriptServer() {
    // Joining the io thread first means m_unscripted can no longer change, so it is read without
    // the lock.
    m_core->shutdown();
    // Reported here, on the test's thread, so that the failure belongs to the
    // test that made the server; the client has already seen the 500.
    std::string unscripted;
    for (const std::string& request : m_core->m_unscripted) unscripted += "\n  " + request;
    if (!unscripted.empty())
        ADD_FAILURE() << "ScriptServer on port " << m_port
                      << ": unscripted request(s), answered 500 No Scripted Reply "
                         "(script a reply for each request the test expects):"
                      << unscripted;
}

std::string ScriptServer::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(m_port) + "/";
}

std::string ScriptServer::url(const std::string& path) const {
    return baseUrl() + (!path.empty() && path.front() == '/' ? path.substr(1) : path);
}

// Replaces any earlier handler; queued replies still take priority over it.
void ScriptServer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_core->m_mutex);
    m_core->m_handler = std::move(handler);
}

void ScriptServer::cutFirstGet(const std::string& folder, const std::string& path,
                               std::size_t bytes) {
    // The counter is shared by every copy of the handler, so only the first matching GET is cut.
    auto gets = std::make_shared<int>(0);
    setHandler([this, folder, path, bytes, gets](const Request& q) {
        Reply r = fileReply(q, folder);
        // The match is on the exact undecoded path with the query removed; later GETs and all
        // HEADs get the full file.
        if (q.method == "GET" && q.path() == path && (*gets)++ == 0) r.cutAfter(bytes);
        return r;
    });
}

// Each queued reply answers exactly one later request.
void ScriptServer::enqueue(Reply reply) {
    std::lock_guard<std::mutex> lock(m_core->m_mutex);
    m_core->m_queue.push_back(std::move(reply));
}

void ScriptServer::serveFiles(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(m_core->m_mutex);
        m_core->m_folder = folder;
    }
    // The handler reads m_folder on each request, so a later serveFiles call takes effect for the
    // next request.
    setHandler([this](const Request& request) { return fileReply(request); });
}

Reply ScriptServer::fileReply(const Request& request) const {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(m_core->m_mutex);
        folder = m_core->m_folder;
    }
    return fileReply(request, folder);
}

Reply ScriptServer::fileReply(const Request& request, const std::string& folder) const {
    // Only GET and HEAD are served; anything else gets 405 with an Allow header.
    if (request.method != "GET" && request.method != "HEAD")
        return Reply::make(405, "method not allowed\n").withHeader("Allow", "GET, HEAD");

    const std::string path = percentDecode(request.path());
    // Wrapping in slashes catches ".." as the first or last segment too: "/a/.." becomes
    // "//a/../". Decoding comes first, so "%2e%2e" is caught as well.
    const bool escapes =
        path.empty() || path.front() != '/' || ("/" + path + "/").find("/../") != std::string::npos;
    struct stat info {};
    const std::string full = folder + path;
    // The folder is joined by plain concatenation ("/srv" + "/a" gives "/srv/a"); an unset folder,
    // an escaping path, a failed stat or a non-regular file gives 404.
    if (folder.empty() || escapes || ::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return Reply::make(404, "not found\n");
    std::string content;
    try {
        content = readFile(full);
    } catch (const std::runtime_error&) {
        return Reply::make(404, "not found\n");
    }

    std::string etag;
    {
        std::lock_guard<std::mutex> lock(m_core->m_mutex);
        const auto found = m_core->m_etags.find(path);
        // An override from setEtag wins over the content hash; an override of "" leaves out the
        // ETag header below.
        etag = found != m_core->m_etags.end() ? found->second : contentTag(content);
    }

    // If-Match is checked before any range, so a failed precondition gives 412 even with a valid
    // Range.
    if (const auto ifMatch = request.header("If-Match"); ifMatch && !ifMatchAccepts(*ifMatch, etag))
        return Reply::make(412, "precondition failed\n");

    Reply reply = Reply::make(200);
    reply.withHeader("Content-Type", "application/octet-stream")
        .withHeader("Last-Modified", httpDate(info.st_mtime));
    if (!etag.empty()) reply.withHeader("ETag", etag);
    reply.withHeader("Accept-Ranges", "bytes");

    const unsigned long long size = content.size();
    unsigned long long first = 0;
    std::optional<unsigned long long> last;
    const auto range = request.header("Range");
    // An unparseable Range is ignored and the whole file is sent with 200.
    if (range && parseRange(*range, first, last)) {
        // A start at or past the end gives 416; an empty file therefore refuses every range.
        if (first >= size) {
            Reply refused = Reply::make(416, "range not satisfiable\n");
            refused.withHeader("Content-Range", "bytes */" + std::to_string(size));
            return refused;
        }
        // The end is clamped to the last byte: size 1000 with "bytes=900-2000" gives "bytes
        // 900-999/1000" and a 100-byte body.
        const unsigned long long end = last ? std::min(*last, size - 1) : size - 1;
        reply.status = 206;
        reply.reason = reasonFor(206);
        reply.withHeader("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(end) + "/" + std::to_string(size));
        reply.body = content.substr(first, end - first + 1);
    } else {
        reply.body = std::move(content);
    }
    return reply;
}

void ScriptServer::setEtag(const std::string& path, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_core->m_mutex);
    // The key is the decoded path as fileReply sees it, e.g. "/pkg/a.bin".
    m_core->m_etags[path] = value;
}

void ScriptServer::clearEtag(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_core->m_mutex);
    m_core->m_etags.erase(path);
}

std::vector<Request> ScriptServer::requests() const {
    std::lock_guard<std::mutex> lock(m_core->m_mutex);
    // Returns a copy, so the caller can inspect it while the server keeps recording.
    return m_core->m_requests;
}

std::size_t ScriptServer::requestCount() const {
    std::lock_guard<std::mutex> lock(m_core->m_mutex);
    return m_core->m_requests.size();
}

std::size_t ScriptServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_core->m_mutex);
    return m_core->m_connections;
}

bool ScriptServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_core->m_mutex);
    // Counts all requests since the server started, not new ones since the call; returns false
    // when the timeout passes first.
    return m_core->m_arrived.wait_for(lock, timeout,
                                      [&] { return m_core->m_requests.size() >= n; });
}

void ScriptServer::releaseStalls() {
    Core* core = m_core.get();
    // Incrementing before the post means every reply already under way skips its later waits, even
    // one that starts a wait before the posted release runs.
    ++core->m_releases;
    // The posted release cancels waits already in progress on the io thread.
    asio::post(core->m_io, [core] { core->forEachScriptSession(&ScriptSession::release); });
}

::testing::AssertionResult ScriptServer::checkRequests(
    const std::vector<ExpectedRequest>& expected) const {
    const std::vector<Request> got = requests();
    // Requests are paired with expectations by index, and a differing count fails even when every
    // pair matches.
    bool ok = got.size() == expected.size();
    std::string report;
    // Runs to the longer list, so extra requests are reported as unexpected and missing ones as
    // missing.
    for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
        report += "  #" + std::to_string(i + 1) + "\n";
        std::string why;
        if (i < got.size() && i < expected.size()) why = mismatch(got[i], expected[i]);
        if (i < expected.size())
            report += "    expected " + describe(expected[i]) + "\n";
        else
            why = " unexpected request";
        if (i < got.size())
            report += "    got      " + describe(got[i]) + "\n";
        else
            why = " missing request";
        if (!why.empty()) {
            ok = false;
            report += "    differs:" + why + "\n";
        }
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "requests differ from the expected ones (" << got.size()
                                         << " got, " << expected.size() << " expected):\n"
                                         << report;
}

}  // namespace vexa::test
