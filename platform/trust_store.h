#pragma once
// Trust and transport rules that every request of the system gets.

#include <string>

#include "platform/http.h"

typedef void CURL;

namespace Vexa::platform {

// The current user's root certificate folder: $XDG_DATA_HOME/vexa/ROOT,
// by default ~/.local/share/vexa/ROOT. Certificates there carry OpenSSL's
// hashed names (<subject-hash>.N).
std::string rootStoreFolder();

// Applied right after every curl_easy_reset: trusts the user's root folder
// besides the system bundle (verification always stays on), HTTP/1.1 only,
// proxy CONNECT headers hidden from the caller, http and https only (also
// for redirects), and a connect time-out (kConnectTimeoutSeconds of
// http.h unless told otherwise). False when libcurl refused any of these:
// the handle must then not be used.
[[nodiscard]] bool configureRequest(CURL* curl,
                                    long connectTimeoutSeconds = kConnectTimeoutSeconds);

// A handle made ready for its next request: curl_easy_reset, then
// configureRequest. False when the handle must not be used.
[[nodiscard]] bool resetRequest(CURL* curl, long connectTimeoutSeconds = kConnectTimeoutSeconds);

}  // namespace Vexa::platform
