#include "update/bounded_fetch.h"

#include <curl/curl.h>

#include "platform/trust_store.h"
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

int endWhenStopped(void* stopped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stopped)->load() ? 1 : 0;
}

}  // namespace

BoundedFetcher::BoundedFetcher() = default;

BoundedFetcher::~BoundedFetcher() {
    if (curl) curl_easy_cleanup(curl);
}

CURL* BoundedFetcher::freshHandle() {
    if (!curl) curl = curl_easy_init();
    if (!curl || !platform::resetRequest(curl)) return nullptr;
    return curl;
}

BoundedFetcher::Result BoundedFetcher::fetch(const std::string& url, const Limits& limits,
                                             std::string& body) {
    status = 0;
    body.clear();
    CURL* handle = freshHandle();
    if (!handle || stopped) return Result::NotFetched;
    BoundedBody sink;
    sink.limit = limits.maxBytes;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendBounded);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NO_REVOKE));
    if (limits.timeoutSeconds > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, limits.timeoutSeconds);
    // libcurl calls this at least once a second, even on a silent connection.
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &endWhenStopped);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stopped);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (curl_easy_perform(handle) != CURLE_OK) return Result::NotFetched;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    status = code;
    if (code < 200 || code > 299) return Result::HttpStatus;
    body = std::move(sink.text);
    return Result::Ok;
}

}  // namespace Vexa
