#include "update/bounded_fetch.h"

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>

#include "platform/proxy.h"
#include "platform/trust_store.h"
#include "transfer/resumable_download.h"
#include "transfer/shared_connections.h"
#include "transfer/transfer_limits.h"

namespace Vexa {

namespace {

struct BoundedBody {
    std::string text;
    size_t limit = 0;  // 0: none
};

size_t appendBounded(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<BoundedBody*>(user);
    // Past the limit the transfer ends: memory stays bounded whatever the
    // server sends.
    if (body->limit && body->text.size() + size * count > body->limit) return 0;
    body->text.append(data, size * count);
    return size * count;
}

// "scheme://host:port" of a URL: requests with the same one go to the same server.
std::string originOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    return url.substr(0, url.find('/', scheme + 3));
}

// What the progress callback of one request of a fetchTogether call knows.
struct Watch {
    const std::atomic<bool>* stopped = nullptr;
    CURL* handle = nullptr;
    std::chrono::steady_clock::time_point began;
    // Set once any request of the call to this server is under way on a
    // connection; shared by those requests, used on one thread at a time.
    std::shared_ptr<std::atomic<bool>> serverReached;
    bool silent = false;  // ended for want of a connection
};

int watchRequest(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* watch = static_cast<Watch*>(user);
    if (watch->stopped->load()) return 1;
    if (watch->serverReached->load()) return 0;
    curl_off_t sent = 0;  // when the request went out: after the connection and its handshake
    if (received > 0 ||
        (curl_easy_getinfo(watch->handle, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
         sent > 0)) {
        *watch->serverReached = true;
        return 0;
    }
    // A request waiting for a connection that another request of the call
    // is still making (to share it) is not bounded by libcurl's connect
    // time-out; it is bounded here, from its own start.
    if (std::chrono::steady_clock::now() - watch->began >=
        std::chrono::seconds(platform::kConnectTimeoutSeconds)) {
        watch->silent = true;
        return 1;
    }
    return 0;
}

}  // namespace

BoundedFetcher::BoundedFetcher() = default;

BoundedFetcher::~BoundedFetcher() {
    if (curl) curl_easy_cleanup(curl);
    for (CURL* handle : handles) curl_easy_cleanup(handle);
    if (multi) curl_multi_cleanup(multi);
}

CURL* BoundedFetcher::freshHandle() {
    if (!curl) curl = curl_easy_init();
    if (!curl || !platform::resetRequest(curl)) return nullptr;
    return curl;
}

BoundedFetcher::Result BoundedFetcher::fetch(const std::string& url, const Limits& limits,
                                             std::string& body) {
    std::vector<Request> one(1);
    one[0].url = url;
    one[0].limits = limits;
    fetchTogether(one);
    body = std::move(one[0].body);
    return one[0].result;
}

void BoundedFetcher::judge(Request& request, CURL* handle, int code, std::string& body,
                           bool silent) {
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        long verified = 0;
        if (curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verified) == CURLE_OK)
            request.certificate = verified;
    }
    if (code != CURLE_OK) {
        request.proxyWantsPassword = platform::proxyWantsPassword(handle);
        long answer = 0;
        (void)curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer);
        // A body over its limit or a stop is no silence of the server.
        request.unanswered = !request.proxyWantsPassword && answer == 0 &&
                             code != CURLE_WRITE_ERROR &&
                             (code != CURLE_ABORTED_BY_CALLBACK || silent);
        return;
    }
    long answer = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer);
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
    if (!connections && !multi) {
        multi = curl_multi_init();
        if (!multi) return;
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, SharedConnections::kMaxConnections);
    }
    while (handles.size() < requests.size()) {
        CURL* handle = curl_easy_init();
        if (!handle) return;
        handles.push_back(handle);
    }
    std::vector<BoundedBody> sinks(requests.size());
    std::vector<Watch> watches(requests.size());
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> servers;
    const auto began = std::chrono::steady_clock::now();
    std::vector<size_t> prepared;
    for (size_t i = 0; i < requests.size(); ++i) {
        Request& request = requests[i];
        request.body.clear();
        request.result = Result::NotFetched;
        request.status = 0;
        request.retryAfter = -1;
        request.certificate = 0;
        request.proxyWantsPassword = false;
        request.unanswered = false;
        CURL* handle = handles[i];
        if (stopped || !platform::resetRequest(handle)) continue;
        sinks[i].limit = request.limits.maxBytes;
        curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendBounded);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sinks[i]);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, request.limits.lowSpeedSeconds);
        if (request.limits.timeoutSeconds > 0)
            curl_easy_setopt(handle, CURLOPT_TIMEOUT, request.limits.timeoutSeconds);
        // libcurl calls this at least once a second, even on a silent connection.
        std::shared_ptr<std::atomic<bool>>& reached = servers[originOf(request.url)];
        if (!reached) reached = std::make_shared<std::atomic<bool>>(false);
        watches[i].stopped = &stopped;
        watches[i].handle = handle;
        watches[i].began = began;
        watches[i].serverReached = reached;
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &watchRequest);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watches[i]);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        // One connection for them all where the server multiplexes.
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(handle, CURLOPT_PRIVATE, &request);
        prepared.push_back(i);
    }
    if (connections) {
        std::vector<SharedConnections::Transfer> transfers;
        transfers.reserve(prepared.size());
        for (size_t i : prepared)
            transfers.push_back({handles[i], requests[i].limits.lowSpeedSeconds});
        std::vector<int> results;
        connections->performTogether(transfers, results);
        for (size_t k = 0; k < prepared.size(); ++k)
            judge(requests[prepared[k]], handles[prepared[k]], results[k], sinks[prepared[k]].text,
                  watches[prepared[k]].silent);
    } else {
        int running = 0;
        for (size_t i : prepared)
            if (curl_multi_add_handle(multi, handles[i]) == CURLM_OK) ++running;
        while (running > 0) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                Request* request = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE,
                                  reinterpret_cast<char**>(&request));
                const size_t i = size_t(request - requests.data());
                judge(*request, message->easy_handle, message->data.result, sinks[i].text,
                      watches[i].silent);
                curl_multi_remove_handle(multi, message->easy_handle);
            }
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Whatever did not end (the multi handle failed) leaves it now.
        for (size_t i = 0; i < requests.size(); ++i) curl_multi_remove_handle(multi, handles[i]);
    }
    if (!requests.empty()) {
        status = requests.back().status;
        retryAfter = requests.back().retryAfter;
        certificate = requests.back().certificate;
    }
    for (const Request& request : requests)
        if (request.proxyWantsPassword) proxyPassword = true;
}

}  // namespace Vexa
