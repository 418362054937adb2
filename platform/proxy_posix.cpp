/*
 * Reads the outcome of a proxy CONNECT from a libcurl handle and builds a one-line summary of the
 * proxy environment variables for the log. withoutPassword parses each proxy URL with libcurl's
 * URL API and masks its password. proxySettingsForLog runs every set proxy variable through it and
 * adds the exception lists only when some proxy is set.
 */
#include "platform/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace Vexa::platform {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

// Gives 0 for a null handle, a failed query, or a transfer that made no CONNECT through a proxy;
// otherwise it gives the proxy's HTTP status for the CONNECT.
long proxyConnectStatus(CURL* curl) {
    long status = 0;
    if (!curl || curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &status) != CURLE_OK) return 0;
    return status;
}

bool proxyWantsPassword(CURL* curl) {
    return proxyConnectStatus(curl) == 407;
}

std::string withoutPassword(const std::string& proxyUrl) {
    std::string unreadable = "(unreadable)";
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    // A proxy named without a scheme ("proxy:3128") is an HTTP proxy, as
    // libcurl takes it.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, proxyUrl.c_str(),
                             CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return unreadable;
    char* password = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
        curl_free(password);
        if (curl_url_set(url.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return unreadable;
    }
    char* shown = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &shown, 0) != CURLUE_OK) return unreadable;
    const std::unique_ptr<char, TextFree> owned(shown);
    return std::string(shown);
}

std::string proxySettingsForLog() {
    std::string settings;
    // libcurl reads http_proxy in lower case only (HTTP_PROXY may come from
    // a CGI request's header), the others in either case.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        if (!settings.empty()) settings += ' ';
        settings += std::string(name) + "=" + withoutPassword(value);
    }
    // no_proxy without any proxy changes nothing, so it is left out of the summary then.
    if (settings.empty()) return settings;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        if (!settings.empty()) settings += ' ';
        settings += std::string(name) + "=" + value;
    }
    return settings;
}

}  // namespace Vexa::platform
