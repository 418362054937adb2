#include "update/bounded_fetch.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "transfer/gunzip.h"
#include "transfer/resumable_download.h"
#include "transfer/shared_connections.h"
#include "transfer/transfer_limits.h"

namespace Vexa {

namespace {

struct BoundedBody {
    std::string text;
    size_t limit = 0;  // 0: none
    // A packed form's: the 2xx body unpacked into text as it arrives.
    std::unique_ptr<GunzipStream> gunzip;
    const platform::HttpRequest* handle = nullptr;
};

size_t appendBounded(BoundedBody* body, const char* data, size_t size) {
    if (body->gunzip) {
        const long status = body->handle->status();
        if (status >= 200 && status <= 299)
            return body->gunzip->feed(data, size, body->text) ? size : 0;
    }
    // Past the limit the transfer ends: memory stays bounded whatever the
    // server sends.
    if (body->limit && body->text.size() + size > body->limit) return 0;
    body->text.append(data, size);
    return size;
}

// "scheme://host:port" of a URL: requests with the same one go to the same server.
std::string originOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    return url.substr(0, url.find('/', scheme + 3));
}

// What the watch of one request of a fetchTogether call knows.
struct Watch {
    const std::atomic<bool>* stopped = nullptr;
    const platform::HttpRequest* handle = nullptr;
    std::chrono::steady_clock::time_point began;
    // Set once any request of the call to this server is under way on a
    // connection; shared by those requests, used on one thread at a time.
    std::shared_ptr<std::atomic<bool>> serverReached;
    bool silent = false;  // ended for want of a connection
};

// False to end the request.
bool watchRequest(Watch* watch, int64_t received) {
    if (watch->stopped->load()) return false;
    if (watch->serverReached->load()) return true;
    if (received > 0 || watch->handle->requestSent()) {
        *watch->serverReached = true;
        return true;
    }
    // A request waiting for a connection that another request of the call
    // is still making (to share it) is not bounded by the request's connect
    // time-out; it is bounded here, from its own start.
    if (std::chrono::steady_clock::now() - watch->began >=
        std::chrono::seconds(platform::kConnectTimeoutSeconds)) {
        watch->silent = true;
        return false;
    }
    return true;
}

}  // namespace

BoundedFetcher::BoundedFetcher() = default;

BoundedFetcher::~BoundedFetcher() = default;

platform::HttpRequest* BoundedFetcher::freshHandle() {
    if (!single) single = std::make_unique<platform::HttpRequest>();
    if (!single->reset()) return nullptr;
    return single.get();
}

BoundedFetcher::Result BoundedFetcher::fetch(const std::string& url, const Limits& limits,
                                             std::string& body, Form form, bool* unpacked) {
    std::vector<Request> one(1);
    one[0].url = url;
    one[0].limits = limits;
    one[0].form = form;
    fetchTogether(one);
    body = std::move(one[0].body);
    if (unpacked) *unpacked = one[0].unpacked;
    return one[0].result;
}

void BoundedFetcher::judge(Request& request, const platform::HttpRequest& handle, int code,
                           std::string& body, bool silent) {
    using platform::HttpResult::kAbortedByCallback;
    using platform::HttpResult::kWriteError;
    if (code == platform::HttpResult::kCertificateRefused)
        request.certificate = handle.certificateResult();
    if (code != platform::HttpResult::kOk) {
        request.proxyWantsPassword = handle.proxyWantsPassword();
        const long answer = handle.status();
        // A body over its limit or a stop is no silence of the server.
        request.unanswered = !request.proxyWantsPassword && answer == 0 && code != kWriteError &&
                             (code != kAbortedByCallback || silent);
        return;
    }
    const long answer = handle.status();
    request.status = answer;
    if (answer < 200 || answer > 299) {
        request.result = Result::HttpStatus;
        request.retryAfter = retryAfterOf(handle);
    } else {
        request.result = Result::Ok;
        request.body = std::move(body);
    }
}

void BoundedFetcher::fetchTogether(std::vector<Request>& requests) {
    status = 0;
    retryAfter = -1;
    certificate = 0;
    proxyPassword = false;
    std::vector<Request*> round;
    round.reserve(requests.size());
    for (Request& request : requests) round.push_back(&request);
    performRound(round, true);
    round.clear();
    for (Request& request : requests)
        if (request.form == Form::PackedElsePlain && request.result == Result::HttpStatus &&
            request.status == 404)
            round.push_back(&request);
    if (!round.empty()) performRound(round, false);
    if (!requests.empty()) {
        status = requests.back().status;
        retryAfter = requests.back().retryAfter;
        certificate = requests.back().certificate;
    }
    for (const Request& request : requests)
        if (request.proxyWantsPassword) proxyPassword = true;
}

void BoundedFetcher::performRound(const std::vector<Request*>& round, bool packed) {
    while (handles.size() < round.size())
        handles.push_back(std::make_unique<platform::HttpRequest>());
    std::vector<BoundedBody> sinks(round.size());
    std::vector<Watch> watches(round.size());
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> servers;
    const auto began = std::chrono::steady_clock::now();
    std::vector<size_t> prepared;
    for (size_t i = 0; i < round.size(); ++i) {
        Request& request = *round[i];
        request.body.clear();
        request.result = Result::NotFetched;
        request.status = 0;
        request.retryAfter = -1;
        request.certificate = 0;
        request.proxyWantsPassword = false;
        request.unanswered = false;
        request.unpacked = false;
        platform::HttpRequest& handle = *handles[i];
        if (stopped || !handle.reset()) continue;
        const bool asPacked = packed && request.form != Form::Plain;
        sinks[i].limit = request.limits.maxBytes;
        if (asPacked) {
            // The limit bounds what is unpacked; an answer other than 2xx
            // (a 404 page) is kept as it is, bounded alike.
            sinks[i].gunzip = std::make_unique<GunzipStream>(
                request.limits.maxBytes ? request.limits.maxBytes : SIZE_MAX);
            sinks[i].handle = &handle;
        }
        handle.setUrl(asPacked ? request.url + ".gz" : request.url);
        BoundedBody* sink = &sinks[i];
        handle.onBody(
            [sink](const char* data, size_t size) { return appendBounded(sink, data, size); });
        handle.setLowSpeed(kLowSpeedLimit, request.limits.lowSpeedSeconds);
        if (request.limits.timeoutSeconds > 0) handle.setTimeout(request.limits.timeoutSeconds);
        // Asked at least once a second, even on a silent connection.
        std::shared_ptr<std::atomic<bool>>& reached = servers[originOf(request.url)];
        if (!reached) reached = std::make_shared<std::atomic<bool>>(false);
        watches[i].stopped = &stopped;
        watches[i].handle = &handle;
        watches[i].began = began;
        watches[i].serverReached = reached;
        Watch* watch = &watches[i];
        handle.onWatch([watch](int64_t received) { return watchRequest(watch, received); });
        // One connection for them all where the server multiplexes.
        handle.setWaitToShare();
        prepared.push_back(i);
    }
    std::vector<int> results;
    if (connections) {
        std::vector<SharedConnections::Transfer> transfers;
        transfers.reserve(prepared.size());
        for (size_t i : prepared)
            transfers.push_back({handles[i].get(), round[i]->limits.lowSpeedSeconds});
        connections->performTogether(transfers, results);
    } else {
        std::vector<platform::HttpRequest*> together;
        together.reserve(prepared.size());
        for (size_t i : prepared) together.push_back(handles[i].get());
        group.performTogether(together, results);
    }
    for (size_t k = 0; k < prepared.size(); ++k) {
        const size_t i = prepared[k];
        Request& request = *round[i];
        // -1: did not run to its end (the group failed); left unjudged.
        if (results[k] < 0) continue;
        judge(request, *handles[i], results[k], sinks[i].text, watches[i].silent);
        if (request.result != Result::Ok || !sinks[i].gunzip) continue;
        // A gzip cut short before its end and check is no answer in full.
        request.unpacked = sinks[i].gunzip->finish(request.body);
        if (!request.unpacked) {
            request.result = Result::NotFetched;
            request.body.clear();
        }
    }
}

}  // namespace Vexa
