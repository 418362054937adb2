#pragma once
// One request the way the client makes it: libcurl after the platform's
// request hook, verification left on.

#include <curl/curl.h>

#include <string>

#include "platform/trust_store.h"

namespace vexa::test {

// Result code of a GET of url with the client's trust and transport rules.
inline CURLcode clientGet(const std::string& url) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    (void)initialised;
    CURL* curl = curl_easy_init();
    if (!curl) return CURLE_FAILED_INIT;
    if (!Vexa::platform::configureRequest(curl)) {
        curl_easy_cleanup(curl);
        return CURLE_FAILED_INIT;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code;
}

}  // namespace vexa::test
