#pragma once
// Small answers fetched whole into memory (the version answer, file lists,
// signatures, key statements): bounded in size and time, stoppable from any
// thread, as requests of one group whose connections are reused (over
// HTTP/2 one connection carries them all), or on shared connections that
// the transfers after them use too.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace Vexa {

class SharedConnections;

class BoundedFetcher {
public:
    BoundedFetcher();
    ~BoundedFetcher();
    BoundedFetcher(const BoundedFetcher&) = delete;
    BoundedFetcher& operator=(const BoundedFetcher&) = delete;

    enum class Result {
        Ok,          // a 2xx answer, its body in full
        NotFetched,  // no answer, the body over its limit, a deadline or a stop
        HttpStatus,  // an answer other than 2xx (its status is kept)
    };
    struct Limits {
        size_t maxBytes = 0;      // 0: none
        long timeoutSeconds = 0;  // 0: only the low-speed rule
        long lowSpeedSeconds = 60;
    };

    // How a request asks for its answer. Packed: url + ".gz", its body
    // unpacked no further than maxBytes (a damaged gzip, or one that would
    // unpack further, is not fetched; a body that is no gzip at all is taken
    // as it is, as files are). PackedElsePlain: url itself when the ".gz"
    // answers 404, as sites published before the packed forms do.
    enum class Form { Plain, Packed, PackedElsePlain };

    // GET url. body is filled only on Ok; *unpacked (when given) says
    // whether it came from the ".gz". Not while another thread uses this
    // object, except stop().
    [[nodiscard]] Result fetch(const std::string& url, const Limits& limits, std::string& body,
                               Form form = Form::Plain, bool* unpacked = nullptr);

    struct Request {
        std::string url;
        Limits limits;
        Form form = Form::Plain;
        bool unpacked = false;  // Ok: the body came from the ".gz" URL
        std::string body;       // filled only on Ok
        Result result = Result::NotFetched;
        long status = 0;
        int64_t retryAfter = -1;          // what a 429 or 503 asked to wait (seconds)
        long certificate = 0;             // a refused certificate's verification result; 0 none
        bool proxyWantsPassword = false;  // not fetched: the proxy answered 407
        // Not fetched without a word from the server: no connection or TLS
        // handshake within the connect time-out, or nothing to the request.
        bool unanswered = false;
    };
    // GETs them all at once and returns when every one has ended; the same
    // rules as fetch for each (the plain forms a PackedElsePlain request
    // needs are asked together, after the first round). lastStatus() is
    // then the last request's.
    // A request not under way on a connection within the connect time-out
    // of its start ends then, unless another request of the call reached
    // the same server: one waiting to share a connection that never
    // completes costs no more than the connection itself.
    void fetchTogether(std::vector<Request>& requests);
    // The HTTP status of the last answer (0: none came).
    long lastStatus() const { return status.load(); }
    // The wait the last answer asked for (429 or 503 with Retry-After), in
    // seconds; -1 none.
    int64_t lastRetryAfter() const { return retryAfter.load(); }
    // Why the last request's server certificate was refused
    // (platform::HttpRequest::certificateResult); 0 when it was not.
    long lastCertificateFailure() const { return certificate.load(); }
    // Whether a request of the last fetch was not fetched because the proxy
    // asked for a password (or refused the one given).
    bool proxyAskedForPassword() const { return proxyPassword.load(); }

    // Makes a fetch in flight end within about a second and every later one
    // fail at once. Any thread.
    void stop() { stopped = true; }
    bool isStopped() const { return stopped.load(); }

    // Later fetches run on these connections (they must outlive this
    // object's use), so that what follows the small answers reuses theirs.
    void useConnections(SharedConnections* shared) { connections = shared; }

    // The request, reset with the request hook applied; null when the
    // network library refuses a required setting.
    platform::HttpRequest* freshHandle();

private:
    // One round of fetchTogether: each request asked in its packed form
    // when `packed` and its form says so, else plainly.
    void performRound(const std::vector<Request*>& round, bool packed);
    // silent: ended by the connect deadline of fetchTogether.
    void judge(Request& request, const platform::HttpRequest& handle, int code, std::string& body,
               bool silent);

    SharedConnections* connections = nullptr;       // none: the own group
    std::unique_ptr<platform::HttpRequest> single;  // freshHandle's, outside the group
    platform::HttpGroup group;
    // The group's, one per request at once.
    std::vector<std::unique_ptr<platform::HttpRequest>> handles;
    std::atomic<bool> stopped{false};
    std::atomic<long> status{0};
    std::atomic<int64_t> retryAfter{-1};
    std::atomic<long> certificate{0};
    std::atomic<bool> proxyPassword{false};
};

}  // namespace Vexa
