// The HTTP seam on WinHTTP, the system's own HTTP stack: the user's proxy
// settings (automatic detection and PAC scripts too), the system's
// certificate checks against the user's stores, HTTP/2 where Windows offers
// it. One asynchronous session for the process pools the connections (and
// shares an HTTP/2 connection between its streams); every perform drives
// its requests from the calling thread, where all callbacks are called,
// while WinHTTP's completions arrive on its own threads and are only queued
// for it. A stop is a closed handle, which WinHTTP allows from any state.
#include "platform/http.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexa::platform {

namespace {

// libcurl's codes for the failures that have no name in http.h.
constexpr int kUnsupportedProtocol = 1;
constexpr int kUrlMalformed = 3;
constexpr int kCouldNotResolveHost = 6;
constexpr int kTlsHandshakeFailed = 35;
constexpr int kReceiveError = 56;
// OpenSSL's verification results for the other refusals.
constexpr long kCertificateIssuerUnknown = 20;
constexpr long kCertificateRevoked = 23;

constexpr DWORD kReadSize = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle: closed when it goes (the idea of the Chromium
// updater's ScopedHInternet).
class ScopedInternet {
public:
    ScopedInternet() = default;
    explicit ScopedInternet(HINTERNET handle) : m_handle(handle) {}
    ~ScopedInternet() { close(); }
    ScopedInternet(const ScopedInternet&) = delete;
    ScopedInternet& operator=(const ScopedInternet&) = delete;
    ScopedInternet(ScopedInternet&& other) noexcept : m_handle(other.m_handle) {
        other.m_handle = nullptr;
    }
    ScopedInternet& operator=(ScopedInternet&& other) noexcept {
        if (this != &other) {
            close();
            m_handle = other.m_handle;
            other.m_handle = nullptr;
        }
        return *this;
    }
    HINTERNET get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void close() {
        if (m_handle) WinHttpCloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HINTERNET m_handle = nullptr;
};

std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(std::max(size, 0)), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], size);
    return out;
}

std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(std::max(size, 0)), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, int(length), &out[0], size, nullptr, nullptr);
    return out;
}

bool sameLetters(const std::string& a, const char* b) {
    const size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The process-wide session, and how it finds the user's proxy.
struct Session {
    std::mutex mutex;
    ScopedInternet handle;
    bool automaticProxy = false;  // WinHTTP applies the user's settings itself (8.1 and later)
    // Before 8.1 the proxy is looked up here, per scheme, host and port,
    // once per run: automatic detection can take seconds.
    ScopedInternet lookup;
    std::map<std::wstring, std::wstring> proxyFor;  // "" direct
};

Session& session() {
    static Session* shared = new Session;  // outlives every thread that might still use it
    return *shared;
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

HINTERNET sessionHandle() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handle) return s.handle.get();
    const DWORD flags = WINHTTP_FLAG_ASYNC;
    s.handle = ScopedInternet(WinHttpOpen(L"Vexa", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags));
    s.automaticProxy = bool(s.handle);
    if (!s.handle)
        s.handle =
            ScopedInternet(WinHttpOpen(L"Vexa", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags));
    if (!s.handle) return nullptr;
    // Every handle made from the session reports to one callback.
    WinHttpSetStatusCallback(s.handle.get(), &onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    DWORD connections = DWORD(HttpConnections::kMaxConnections);
    WinHttpSetOption(s.handle.get(), WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections,
                     sizeof connections);
    return s.handle.get();
}

// The proxy of the user's settings for url ("" direct) where WinHTTP does
// not apply them itself: the Internet Options of the user (a fixed proxy,
// automatic detection, a PAC script).
std::wstring proxyForUrl(const std::wstring& url, const std::wstring& key) {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto known = s.proxyFor.find(key);
    if (known != s.proxyFor.end()) return known->second;
    std::wstring proxy;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
        if (user.fAutoDetect || user.lpszAutoConfigUrl) {
            if (!s.lookup)
                s.lookup =
                    ScopedInternet(WinHttpOpen(L"Vexa", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
            WINHTTP_AUTOPROXY_OPTIONS options{};
            if (user.lpszAutoConfigUrl) {
                options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
            } else {
                options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags =
                    WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO found{};
            if (s.lookup && WinHttpGetProxyForUrl(s.lookup.get(), url.c_str(), &options, &found)) {
                if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && found.lpszProxy)
                    proxy = found.lpszProxy;
                if (found.lpszProxy) GlobalFree(found.lpszProxy);
                if (found.lpszProxyBypass) GlobalFree(found.lpszProxyBypass);
            } else if (user.lpszProxy) {
                proxy = user.lpszProxy;
            }
        } else if (user.lpszProxy) {
            proxy = user.lpszProxy;
            // The bypass list is applied by WinHTTP with the named proxy.
            if (user.lpszProxyBypass) proxy += L"\n" + std::wstring(user.lpszProxyBypass);
        }
        if (user.lpszAutoConfigUrl) GlobalFree(user.lpszAutoConfigUrl);
        if (user.lpszProxy) GlobalFree(user.lpszProxy);
        if (user.lpszProxyBypass) GlobalFree(user.lpszProxyBypass);
    }
    s.proxyFor[key] = proxy;
    return proxy;
}

// --- completions, queued for the thread that drives the request ---

struct Event {
    size_t slot;
    DWORD status;
    DWORD bytes = 0;  // READ_COMPLETE
    DWORD error = 0;  // REQUEST_ERROR
};

struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Event> events;
    void post(const Event& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        arrived.notify_all();
    }
};

// WinHTTP's side of one request in flight, the context of its handle: freed
// by the callback when the handle has closed, as WinHTTP may still write
// into the buffer or report until then.
struct Exchange {
    std::shared_ptr<Inbox> inbox;
    size_t slot = 0;
    std::atomic<DWORD> secureFailure{0};
    std::vector<char> buffer = std::vector<char>(kReadSize);
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* exchange = reinterpret_cast<Exchange*>(context);
    if (!exchange) return;  // the session's and connections' own
    Event event{exchange->slot, status};
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            if (info) exchange->secureFailure |= *static_cast<DWORD*>(info);
            return;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            event.bytes = length;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            event.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
            const std::shared_ptr<Inbox> inbox = exchange->inbox;
            delete exchange;
            inbox->post(event);
            return;
        }
        default:
            return;
    }
    exchange->inbox->post(event);
}

}  // namespace

// The seconds since 1970 of the three forms of HTTP dates ("Sun, 06 Nov
// 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6
// 08:49:37 1994").
int64_t parseHttpDate(const std::string& text) {
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(" ,-\t", at);
        const std::string word = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (word.empty()) continue;
        const bool digits = std::isdigit(static_cast<unsigned char>(word[0])) != 0;
        if (digits && word.find(':') != std::string::npos) {
            if (std::sscanf(word.c_str(), "%d:%d:%d", &hour, &minute, &second) != 3) return -1;
        } else if (digits) {
            const int value = std::atoi(word.c_str());
            if (word.size() == 4)
                year = value;
            else if (day < 0 && word.size() <= 2)
                day = value;
            else if (word.size() == 2 && year < 0)
                year = value < 70 ? 2000 + value : 1900 + value;
        } else if (word.size() == 3 && month < 0) {
            for (int m = 0; m < 12; ++m)
                if (sameLetters(word, months[m])) month = m + 1;
        }
    }
    if (day < 1 || day > 31 || month < 1 || year < 1970 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return -1;
    // Days from the civil date (Howard Hinnant's algorithm).
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = int64_t(era) * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

void startHttp() {
    sessionHandle();
}

void stopHttp() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handle.close();
    s.lookup.close();
    s.proxyFor.clear();
}

struct HttpRequest::Impl {
    // The request.
    std::string url;
    bool headOnly = false;
    int64_t firstByte = 0;
    std::vector<std::string> headers;
    long timeout = 0;
    long lowSpeedBytes = 0;
    long lowSpeedSeconds = 0;
    long connectTimeout = kConnectTimeoutSeconds;
    Sink header;
    Sink body;
    Watch watch;
    // The answer.
    long status = 0;
    int64_t contentLength = -1;
    std::atomic<int64_t> received{0};
    HttpProtocol protocol = HttpProtocol::None;
    bool sent = false;
    std::vector<std::pair<std::string, std::string>> fields;
    long proxyStatus = 0;
    long certificate = 0;
    bool viaProxy = false;

    void forgetAnswer() {
        status = 0;
        contentLength = -1;
        received = 0;
        protocol = HttpProtocol::None;
        sent = false;
        fields.clear();
        proxyStatus = 0;
        certificate = 0;
        viaProxy = false;
    }
};

namespace {

// The speed over the last few one-second samples of a byte count.
struct Speed {
    static constexpr size_t kSamples = 6;
    struct Sample {
        Clock::time_point at;
        int64_t bytes;
    };
    std::vector<Sample> samples;
    void add(Clock::time_point at, int64_t bytes) {
        if (samples.size() == kSamples) samples.erase(samples.begin());
        samples.push_back(Sample{at, bytes});
    }
    // Bytes per second; -1 while there is one sample.
    double perSecond() const {
        if (samples.size() < 2) return -1;
        const double seconds =
            std::chrono::duration<double>(samples.back().at - samples.front().at).count();
        if (seconds <= 0) return -1;
        return double(samples.back().bytes - samples.front().bytes) / seconds;
    }
};

// What the requests of one HttpConnections move together.
struct SharedLink {
    std::mutex mutex;
    int64_t moved = 0;
    int active = 0;
    Speed together;
    Clock::time_point lastSample;

    void begin(Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex);
        // A quiet spell before this transfer is no slowness of it.
        if (active++ == 0) {
            together.samples.assign(1, Speed::Sample{now, moved});
            lastSample = now;
        }
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex);
        --active;
    }
    void add(int64_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        moved += bytes;
    }
    double perSecond(Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex);
        if (now - lastSample >= std::chrono::milliseconds(900)) {
            lastSample = now;
            together.add(now, moved);
        }
        return together.perSecond();
    }
};

// Runs requests to their end on the calling thread.
class Driver {
public:
    struct Job {
        HttpRequest::Impl* request;
        long lowSpeedLimit = 0;  // 0: no rule
        long lowSpeedSeconds = 0;
    };

    Driver(std::vector<Job> jobs, SharedLink* link)
        : m_inbox(std::make_shared<Inbox>()), m_link(link) {
        m_slots.resize(jobs.size());
        for (size_t i = 0; i < jobs.size(); ++i) m_slots[i].job = jobs[i];
    }

    std::vector<int> run();

private:
    struct Slot {
        Job job;
        ScopedInternet connection;
        HINTERNET handle = nullptr;  // closed through finish()
        Exchange* exchange = nullptr;
        int result = -1;  // -1 while it runs
        bool closed = true;
        Clock::time_point deadline = Clock::time_point::max();
        Clock::time_point nextWatch;
        Speed own;
        bool slow = false;
        Clock::time_point slowSince;
    };

    void start(Slot& slot, Clock::time_point now);
    void handle(const Event& event);
    void headersArrived(Slot& slot);
    void readNext(Slot& slot);
    void failed(Slot& slot, DWORD error);
    void finish(Slot& slot, int result);
    void tick(Slot& slot, Clock::time_point now);
    bool allClosed() const {
        return std::all_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.closed; });
    }

    std::shared_ptr<Inbox> m_inbox;
    SharedLink* m_link;
    std::vector<Slot> m_slots;
};

std::vector<int> Driver::run() {
    const Clock::time_point begun = Clock::now();
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (m_link) m_link->begin(begun);
        start(m_slots[i], begun);
    }
    // After the last result, WinHTTP's word that it let go of the handles
    // is awaited a while; without it the exchanges are left to it.
    Clock::time_point giveUp = Clock::time_point::max();
    while (!allClosed() && Clock::now() < giveUp) {
        if (giveUp == Clock::time_point::max() &&
            std::all_of(m_slots.begin(), m_slots.end(),
                        [](const Slot& s) { return s.result >= 0; }))
            giveUp = Clock::now() + std::chrono::seconds(10);
        std::deque<Event> events;
        {
            std::unique_lock<std::mutex> lock(m_inbox->mutex);
            Clock::time_point wake = std::min(giveUp, Clock::now() + std::chrono::seconds(1));
            for (const Slot& slot : m_slots)
                if (slot.result < 0) wake = std::min({wake, slot.deadline, slot.nextWatch});
            m_inbox->arrived.wait_until(lock, wake, [&] { return !m_inbox->events.empty(); });
            events.swap(m_inbox->events);
        }
        for (const Event& event : events) handle(event);
        const Clock::time_point now = Clock::now();
        for (Slot& slot : m_slots)
            if (slot.result < 0) tick(slot, now);
    }
    std::vector<int> results;
    for (Slot& slot : m_slots) {
        results.push_back(slot.result);
        if (m_link) m_link->end();
    }
    return results;
}

void Driver::start(Slot& slot, Clock::time_point now) {
    HttpRequest::Impl& r = *slot.job.request;
    r.forgetAnswer();
    slot.nextWatch = now;
    slot.own.add(now, 0);
    if (r.timeout > 0) slot.deadline = now + std::chrono::seconds(r.timeout);
    const HINTERNET shared = sessionHandle();
    if (!shared) {
        slot.result = HttpResult::kFailedInit;
        return;
    }
    const std::wstring url = wide(r.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = DWORD(-1);
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts)) {
        slot.result = kUrlMalformed;
        return;
    }
    // http and https only, as on every platform.
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        slot.result = kUnsupportedProtocol;
        return;
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    slot.connection = ScopedInternet(WinHttpConnect(shared, host.c_str(), parts.nPort, 0));
    if (!slot.connection) {
        failed(slot, GetLastError());
        return;
    }
    slot.handle = WinHttpOpenRequest(
        slot.connection.get(), r.headOnly ? L"HEAD" : L"GET", path.c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (!slot.handle) {
        failed(slot, GetLastError());
        return;
    }
    auto* exchange = new Exchange;
    exchange->inbox = m_inbox;
    exchange->slot = size_t(&slot - m_slots.data());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange);
    if (!WinHttpSetOption(slot.handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        delete exchange;
        WinHttpCloseHandle(slot.handle);
        slot.handle = nullptr;
        slot.result = HttpResult::kFailedInit;
        return;
    }
    slot.exchange = exchange;
    slot.closed = false;

    // As libcurl does here: no redirects followed, no cookies kept.
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(slot.handle, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    // HTTP/2 where this Windows offers it (10, 1607 and later); HTTP/1.1 else.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(slot.handle, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols,
                     sizeof protocols);
    // The connect time-out covers the name, the connection and (through the
    // send time-out) the handshake; the answer's pace is judged by the
    // overall and low-speed rules here, as with libcurl.
    const int connectMs = int(r.connectTimeout * 1000);
    WinHttpSetTimeouts(slot.handle, connectMs, connectMs, connectMs, 0);
    if (!session().automaticProxy) {
        const std::wstring key = std::wstring(parts.lpszScheme, parts.dwSchemeLength) + L"://" +
                                 host + L":" + std::to_wstring(parts.nPort);
        std::wstring proxy = proxyForUrl(url, key);
        if (!proxy.empty()) {
            std::wstring bypass;
            const size_t split = proxy.find(L'\n');
            if (split != std::wstring::npos) {
                bypass = proxy.substr(split + 1);
                proxy.resize(split);
            }
            WINHTTP_PROXY_INFO info{};
            info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            info.lpszProxy = &proxy[0];
            info.lpszProxyBypass = bypass.empty() ? nullptr : &bypass[0];
            WinHttpSetOption(slot.handle, WINHTTP_OPTION_PROXY, &info, sizeof info);
            r.viaProxy = true;
        }
    }
    // WinHTTP does not tell whether its automatic settings chose a proxy.
    // Over https an origin's 407 is no answer this program expects, so it is
    // taken for a proxy's refusal of the tunnel.
    if (secure && session().automaticProxy) r.viaProxy = true;

    std::wstring headers;
    if (r.firstByte > 0) headers += L"Range: bytes=" + std::to_wstring(r.firstByte) + L"-\r\n";
    for (const std::string& line : r.headers) headers += wide(line) + L"\r\n";
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(slot.handle, headers.c_str(), DWORD(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        finish(slot, HttpResult::kFailedInit);
        return;
    }
    if (!WinHttpSendRequest(slot.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                            0, 0, context))
        failed(slot, GetLastError());
}

void Driver::handle(const Event& event) {
    Slot& slot = m_slots[event.slot];
    if (event.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        slot.closed = true;
        slot.exchange = nullptr;
        return;
    }
    if (slot.result >= 0) return;  // ended here already: what follows is the cancellation
    switch (event.status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            slot.job.request->sent = true;
            if (!WinHttpReceiveResponse(slot.handle, nullptr)) failed(slot, GetLastError());
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            headersArrived(slot);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
            HttpRequest::Impl& r = *slot.job.request;
            if (event.bytes == 0) {
                // A connection closed before the announced length is a cut answer.
                const bool cut = r.contentLength >= 0 && r.received < r.contentLength;
                finish(slot, cut ? HttpResult::kPartialFile : HttpResult::kOk);
                break;
            }
            r.received += event.bytes;
            if (m_link) m_link->add(event.bytes);
            const size_t taken =
                r.body ? r.body(slot.exchange->buffer.data(), event.bytes) : size_t(event.bytes);
            if (taken != event.bytes) {
                finish(slot, HttpResult::kWriteError);
                break;
            }
            readNext(slot);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            failed(slot, event.error);
            break;
        default:
            break;
    }
}

void Driver::headersArrived(Slot& slot) {
    HttpRequest::Impl& r = *slot.job.request;
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(slot.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    DWORD used = 0;
    size = sizeof used;
    r.protocol = WinHttpQueryOption(slot.handle, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
                         (used & WINHTTP_PROTOCOL_FLAG_HTTP2)
                     ? HttpProtocol::Http2
                     : HttpProtocol::Http1;
    // A proxy that refuses the tunnel answers in place of the server.
    if (status == HTTP_STATUS_PROXY_AUTH_REQ && r.viaProxy) {
        r.proxyStatus = long(status);
        r.protocol = HttpProtocol::None;
        finish(slot, HttpResult::kCouldNotConnect);
        return;
    }
    r.status = long(status);
    size = 0;
    WinHttpQueryHeaders(slot.handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    size = DWORD(raw.size() * sizeof(wchar_t));
    if (WinHttpQueryHeaders(slot.handle, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                            WINHTTP_HEADER_NAME_BY_INDEX, &raw[0], &size, WINHTTP_NO_HEADER_INDEX))
        raw.resize(size / sizeof(wchar_t));
    else
        raw.clear();
    const std::string text = narrow(raw.data(), raw.size());
    // One line at a time with its CR LF, ending with the empty line, as
    // libcurl hands them.
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        if (line.empty()) continue;
        if (!first) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                const size_t from = line.find_first_not_of(" \t", colon + 1);
                const size_t to = line.find_last_not_of(" \t");
                r.fields.emplace_back(line.substr(0, colon),
                                      from == std::string::npos || to < from
                                          ? std::string()
                                          : line.substr(from, to - from + 1));
            }
        }
        first = false;
        const std::string withEnd = line + "\r\n";
        if (r.header && r.header(withEnd.data(), withEnd.size()) != withEnd.size()) {
            finish(slot, HttpResult::kWriteError);
            return;
        }
    }
    if (r.header && r.header("\r\n", 2) != 2) {
        finish(slot, HttpResult::kWriteError);
        return;
    }
    for (const auto& field : r.fields)
        if (sameLetters(field.first, "content-length")) {
            char* end = nullptr;
            const long long length = std::strtoll(field.second.c_str(), &end, 10);
            if (end && *end == '\0' && length >= 0) r.contentLength = int64_t(length);
            break;
        }
    if (r.headOnly) {
        finish(slot, HttpResult::kOk);
        return;
    }
    readNext(slot);
}

void Driver::readNext(Slot& slot) {
    if (!WinHttpReadData(slot.handle, slot.exchange->buffer.data(), kReadSize, nullptr))
        failed(slot, GetLastError());
}

void Driver::failed(Slot& slot, DWORD error) {
    HttpRequest::Impl& r = *slot.job.request;
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
            finish(slot, HttpResult::kTimedOut);
            return;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            finish(slot, kCouldNotResolveHost);
            return;
        case ERROR_WINHTTP_INVALID_URL:
            finish(slot, kUrlMalformed);
            return;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            finish(slot, kUnsupportedProtocol);
            return;
        // Windows reports a refused certificate as a secure failure below; this
        // one is a handshake that failed otherwise. (Wine 8 reports refused
        // certificates this way too, without telling why.)
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            finish(slot, kTlsHandshakeFailed);
            return;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT: {
            DWORD flags = slot.exchange ? slot.exchange->secureFailure.load() : 0;
            if (error == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID)
                flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
            if (error == ERROR_WINHTTP_SECURE_INVALID_CA)
                flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
            if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
                // One flag for both: the certificate's own dates tell which.
                r.certificate = kCertificateExpired;
                PCCERT_CONTEXT certificate = nullptr;
                DWORD size = sizeof certificate;
                if (WinHttpQueryOption(slot.handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT,
                                       &certificate, &size) &&
                    certificate) {
                    if (CertVerifyTimeValidity(nullptr, certificate->pCertInfo) < 0)
                        r.certificate = kCertificateNotYetValid;
                    CertFreeCertificateContext(certificate);
                }
            } else if (flags & (WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED |
                                WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)) {
                r.certificate = kCertificateRevoked;
            } else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
                r.certificate = 0;  // the chain was good, the name was not (as OpenSSL reports it)
            } else {
                r.certificate = kCertificateIssuerUnknown;
            }
            finish(slot, HttpResult::kCertificateRefused);
            return;
        }
        default:
            break;
    }
    if (!r.sent) {
        finish(slot, HttpResult::kCouldNotConnect);
    } else if (r.status == 0) {
        finish(slot, kReceiveError);
    } else {
        const bool cut = r.contentLength >= 0 && r.received < r.contentLength;
        finish(slot, cut ? HttpResult::kPartialFile : kReceiveError);
    }
}

void Driver::finish(Slot& slot, int result) {
    slot.result = result;
    // Closing cancels whatever is pending; HANDLE_CLOSING tells when WinHTTP
    // is done with the exchange.
    if (slot.handle) WinHttpCloseHandle(slot.handle);
    slot.handle = nullptr;
    slot.connection.close();
}

void Driver::tick(Slot& slot, Clock::time_point now) {
    HttpRequest::Impl& r = *slot.job.request;
    if (now >= slot.deadline) {
        finish(slot, HttpResult::kTimedOut);
        return;
    }
    if (now < slot.nextWatch) return;
    slot.nextWatch = now + std::chrono::seconds(1);
    if (r.watch && !r.watch(r.received)) {
        finish(slot, HttpResult::kAbortedByCallback);
        return;
    }
    if (slot.job.lowSpeedLimit <= 0 || slot.job.lowSpeedSeconds <= 0) return;
    slot.own.add(now, r.received);
    // A stream, or a request still waiting for its answer, is judged by
    // what the shared connections move together (see http.h).
    const bool shared = m_link && r.protocol != HttpProtocol::Http1;
    const double speed = shared ? m_link->perSecond(now) : slot.own.perSecond();
    if (speed < 0 || speed >= double(slot.job.lowSpeedLimit)) {
        slot.slow = false;
    } else if (!slot.slow) {
        slot.slow = true;
        slot.slowSince = now;
    } else if (now - slot.slowSince >= std::chrono::seconds(slot.job.lowSpeedSeconds)) {
        finish(slot, HttpResult::kTimedOut);
    }
}

}  // namespace

// --- HttpRequest ---

HttpRequest::HttpRequest() : d(std::make_unique<Impl>()) {}

HttpRequest::~HttpRequest() = default;

bool HttpRequest::reset(long connectTimeoutSeconds) {
    Impl& r = *d;
    r.url.clear();
    r.headOnly = false;
    r.firstByte = 0;
    r.headers.clear();
    r.timeout = 0;
    r.lowSpeedBytes = 0;
    r.lowSpeedSeconds = 0;
    r.connectTimeout = connectTimeoutSeconds;
    r.header = nullptr;
    r.body = nullptr;
    r.watch = nullptr;
    return sessionHandle() != nullptr;
}

void HttpRequest::setUrl(const std::string& url) {
    d->url = url;
}

void HttpRequest::setHeadOnly() {
    d->headOnly = true;
}

void HttpRequest::setFirstByte(int64_t byte) {
    d->firstByte = byte;
}

void HttpRequest::setHeaders(const std::vector<std::string>& lines) {
    d->headers = lines;
}

void HttpRequest::setTimeout(long seconds) {
    d->timeout = seconds;
}

void HttpRequest::setLowSpeed(long bytesPerSecond, long seconds) {
    d->lowSpeedBytes = bytesPerSecond;
    d->lowSpeedSeconds = seconds;
}

void HttpRequest::setWaitToShare() {
    // WinHTTP puts requests to one HTTP/2 server on its connection itself.
}

void HttpRequest::onHeader(Sink sink) {
    d->header = std::move(sink);
}

void HttpRequest::onBody(Sink sink) {
    d->body = std::move(sink);
}

void HttpRequest::onWatch(Watch watch) {
    d->watch = std::move(watch);
}

int HttpRequest::perform() {
    Driver driver({Driver::Job{d.get(), d->lowSpeedBytes, d->lowSpeedSeconds}}, nullptr);
    return driver.run()[0];
}

long HttpRequest::status() const {
    return d->status;
}

int64_t HttpRequest::contentLength() const {
    return d->contentLength;
}

int64_t HttpRequest::bodyBytes() const {
    return d->received;
}

HttpProtocol HttpRequest::protocol() const {
    return d->protocol;
}

bool HttpRequest::requestSent() const {
    return d->sent;
}

std::optional<std::string> HttpRequest::header(const char* name) const {
    for (const auto& field : d->fields)
        if (sameLetters(field.first, name)) return field.second;
    return std::nullopt;
}

long HttpRequest::proxyConnectStatus() const {
    return d->proxyStatus;
}

bool HttpRequest::proxyWantsPassword() const {
    return d->proxyStatus == 407;
}

long HttpRequest::certificateResult() const {
    return d->certificate;
}

// --- HttpConnections ---

// The requests run on their callers' threads (see the top of this file); the
// shared link is what judges the speed of streams.
struct HttpConnections::Impl {
    explicit Impl(long limit) : lowSpeedLimit(limit) {}
    const long lowSpeedLimit;
    SharedLink link;
};

HttpConnections::HttpConnections(long lowSpeedLimit) : d(std::make_unique<Impl>(lowSpeedLimit)) {}

HttpConnections::~HttpConnections() = default;

bool HttpConnections::ready() const {
    return sessionHandle() != nullptr;
}

int HttpConnections::perform(const Transfer& transfer) {
    std::vector<int> results;
    performTogether({transfer}, results);
    return results[0];
}

void HttpConnections::performTogether(const std::vector<Transfer>& transfers,
                                      std::vector<int>& results) {
    std::vector<Driver::Job> jobs;
    for (const Transfer& transfer : transfers)
        jobs.push_back(
            Driver::Job{&transfer.request->impl(), d->lowSpeedLimit, transfer.lowSpeedSeconds});
    Driver driver(std::move(jobs), &d->link);
    results = driver.run();
}

// --- HttpGroup ---

HttpGroup::HttpGroup() = default;

HttpGroup::~HttpGroup() = default;

void HttpGroup::performTogether(const std::vector<HttpRequest*>& requests,
                                std::vector<int>& results) {
    std::vector<Driver::Job> jobs;
    for (HttpRequest* request : requests) {
        HttpRequest::Impl& r = request->impl();
        jobs.push_back(Driver::Job{&r, r.lowSpeedBytes, r.lowSpeedSeconds});
    }
    Driver driver(std::move(jobs), nullptr);
    results = driver.run();
}

}  // namespace Vexa::platform
