/*
 * Runs single HTTP requests through libcurl for tests. fetch takes a new handle from makeTestCurl,
 * which sets up libcurl once per process and applies applyTestTrust. appendTo collects header and
 * body bytes into a FetchResult, whose header() later parses the raw head.
 */
#include "tests/support/test_curl.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace vexa::test {
namespace {

size_t appendTo(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // Returning the full count tells libcurl every byte was taken; any other value would abort the
    // transfer.
    return size * count;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> FetchResult::header(const std::string& name) const {
    // The last head starts after the last blank line that is not at the end.
    std::size_t start = 0;
    // Skips to the last head. For "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n...\r\n\r\n",
    // start moves past the first blank line, while the final one is ignored because nothing
    // follows it.
    for (std::size_t pos = headers.find("\r\n\r\n");
         pos != std::string::npos && pos + 4 < headers.size();
         pos = headers.find("\r\n\r\n", pos + 4))
        start = pos + 4;
    std::size_t pos = start;
    while (pos < headers.size()) {
        std::size_t end = headers.find('\n', pos);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(pos, end - pos);
        pos = end + 1;
        const auto colon = line.find(':');
        // The colon must sit exactly at the name's length, so "ETag" does not match "ETag-Extra:",
        // and a line without a colon never matches. The first matching line wins.
        if (colon != name.size() || !std::equal(name.begin(), name.end(), line.begin(),
                                                [](unsigned char a, unsigned char b) {
                                                    return std::tolower(a) == std::tolower(b);
                                                }))
            continue;
        std::string text = line.substr(colon + 1);
        const auto first = text.find_first_not_of(" \t");
        // CR is trimmed too, because lines were split at '\n' only.
        const auto last = text.find_last_not_of(" \t\r");
        // A header present with an empty value gives "", not nullopt.
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    }
    return std::nullopt;
}

void applyTestTrust(CURL* h, const std::string& caPath) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caPath.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

CurlHandle makeTestCurl(const std::string& caPath) {
    static std::once_flag once;
    // call_once runs the global init on the first call only, even when threads race.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlHandle h(curl_easy_init());
    if (!h) throw std::runtime_error("curl_easy_init failed");
    applyTestTrust(h.get(), caPath);
    return h;
}

FetchResult fetch(const std::string& url, const std::string& caPath, const FetchOptions& options) {
    FetchResult result;
    CurlHandle h = makeTestCurl(caPath);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistFree> headerList;
    for (const auto& line : options.headers) {
        curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
        if (grown) {
            // curl_slist_append returns the same head for a non-empty list, so ownership is
            // released first; otherwise reset would free the list that grown still points to. On a
            // null return the line is dropped and the list is kept.
            headerList.release();
            headerList.reset(grown);
        }
    }

    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // errorBuffer stays valid until fetch returns, past the perform call that fills it.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendTo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &appendTo);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &result.headers);
    if (options.headOnly) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (options.resumeFrom > 0)
        curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(options.resumeFrom));
    if (headerList) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    if (options.lowSpeedTime > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedLimit);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.lowSpeedTime);
    }

    result.code = curl_easy_perform(c);
    // Read even on failure, so a status that arrived before an error is still reported.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.code != CURLE_OK)
        result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result.code);
    return result;
}

}  // namespace vexa::test
