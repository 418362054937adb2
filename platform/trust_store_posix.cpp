#include "platform/trust_store.h"

#include <unistd.h>

#include <curl/curl.h>

#include <cstdlib>

#include "platform/files.h"

namespace Vexa::platform {

std::string rootStoreFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::string dataHome =
        xdg && *xdg == '/' ? std::string(xdg) : appendPath(homeDirectory(), ".local/share");
    return appendPath(dataHome, "vexa/ROOT");
}

namespace {

bool readable(const char* path) {
    return path && *path && ::access(path, R_OK) == 0;
}

// The system's bundle of public CAs: libcurl's built-in file when it is
// there, else the first of the places distributions keep it. Empty when
// the system has none (a minimal root): then only the user's store is
// trusted, since libcurl would refuse every connection over a missing file.
const std::string& systemCaBundle(CURL* curl) {
    static const std::string bundle = [curl] {
        char* builtIn = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &builtIn) == CURLE_OK && readable(builtIn))
            return std::string(builtIn);
        for (const char* path :
             {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
              "/etc/ssl/cert.pem"})
            if (readable(path)) return std::string(path);
        return std::string();
    }();
    return bundle;
}

}  // namespace

bool resetRequest(CURL* curl, long connectTimeoutSeconds) {
    curl_easy_reset(curl);
    return configureRequest(curl, connectTimeoutSeconds);
}

bool configureRequest(CURL* curl, long connectTimeoutSeconds) {
    // Each of these carries security or correctness: a libcurl that refuses
    // one (too old, built without it) must not quietly fetch without it.
    bool ok = true;
    const auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    // The same TLS options on every request: libcurl reuses a connection
    // only for a request whose TLS options match, so the files share the
    // one the small answers came over. (No revocation lists are consulted
    // with OpenSSL either way.)
    set(curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NO_REVOKE)));
    // CAPATH adds the user's folder while the system bundle (CAINFO) stays
    // in force. A missing folder is not set, as OpenSSL would then refuse
    // to load any location.
    const std::string store = rootStoreFolder();
    if (isDirectory(store)) set(curl_easy_setopt(curl, CURLOPT_CAPATH, store.c_str()));
    const std::string& bundle = systemCaBundle(curl);
    set(curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.empty() ? nullptr : bundle.c_str()));
    // HTTP/2 where the server offers it over TLS (ALPN), HTTP/1.1 otherwise
    // and always in the plain: answers are judged by their status number.
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)));
    // A proxy's "200 Connection established" must not reach header parsers.
    set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // A server-supplied URL must not read local files or speak other protocols.
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds));
    return ok;
}

}  // namespace Vexa::platform
