#pragma once
// libcurl requests for tests, configured like the client's: HTTP/1.1, peer
// and host verification ON, trust = the system bundle plus a hashed folder.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

struct CurlEasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;

// Sets trust and protocol options on h (call it after every curl_easy_reset):
// CURLOPT_CAPATH = caPath (a hashed folder such as
// ScopedTrustStore::rootFolder()), CURLOPT_SSL_VERIFYPEER 1,
// CURLOPT_SSL_VERIFYHOST 2, HTTP/1.1 only, protocols http/https only.
void applyTestTrust(CURL* h, const std::string& caPath);

// A new easy handle with applyTestTrust already applied. Initialises
// libcurl's global state once per process (thread-safe). Throws
// std::runtime_error when libcurl cannot make a handle.
CurlHandle makeTestCurl(const std::string& caPath);

// One request and what came back, for tests that check a server.
// Options chain: FetchOptions().resume(400).header("If-Match: \"abc\"").
struct FetchOptions {
    bool headOnly = false;     // CURLOPT_NOBODY: a HEAD request, as the client's header-only one
    long long resumeFrom = 0;  // > 0: CURLOPT_RESUME_FROM_LARGE (sends "Range: bytes=N-")
    std::vector<std::string> headers;  // extra request header lines
    long lowSpeedLimit = 0;            // with lowSpeedTime > 0: CURLOPT_LOW_SPEED_LIMIT/TIME
    long lowSpeedTime = 0;

    FetchOptions& head() {
        headOnly = true;
        return *this;
    }
    FetchOptions& resume(long long from) {
        resumeFrom = from;
        return *this;
    }
    FetchOptions& header(std::string line) {
        headers.push_back(std::move(line));
        return *this;
    }
    FetchOptions& lowSpeed(long limit, long seconds) {
        lowSpeedLimit = limit;
        lowSpeedTime = seconds;
        return *this;
    }
};
struct FetchResult {
    CURLcode code = CURLE_OK;
    long status = 0;      // CURLINFO_RESPONSE_CODE (0 when no response)
    std::string headers;  // raw header bytes as received (all responses)
    std::string body;     // body bytes received (also those before a failure)
    std::string error;    // CURLOPT_ERRORBUFFER text when code != CURLE_OK

    // Value of header name (ignoring case; blanks and CR trimmed) in the last
    // response's head; nullopt when absent.
    std::optional<std::string> header(const std::string& name) const;
};

// Runs one request to url on a fresh handle set up with makeTestCurl(caPath).
// Never throws for transfer failures: they come back in code/error. Blocks the
// calling thread until the transfer ends; any thread may call it.
FetchResult fetch(const std::string& url, const std::string& caPath,
                  const FetchOptions& options = {});

}  // namespace vexa::test
