#pragma once
// Requests behind a proxy. libcurl itself follows the usual environment
// (https_proxy, http_proxy, all_proxy and no_proxy, credentials inside the
// proxy URL) for every handle the request hook prepares, as long as nothing
// sets CURLOPT_PROXY; these help to tell and log what the proxy did.

#include <string>

typedef void CURL;

namespace Vexa::platform {

// True when the request last performed on curl failed because the proxy
// answered its tunnel request (CONNECT) with 407: it wants a user name and
// password in the proxy URL, or refused the ones given.
[[nodiscard]] bool proxyWantsPassword(CURL* curl);

// The proxy status to the request's CONNECT (0: no proxy answered one).
long proxyConnectStatus(CURL* curl);

// The proxy settings of the environment for the log, passwords replaced by
// "***" ("https_proxy=http://alice:***@proxy:3128 no_proxy=localhost");
// empty when none is set. A value that cannot be read as a URL is not
// shown, as it might hold a password where one is not looked for.
std::string proxySettingsForLog();

// A proxy URL with its password replaced by "***"; "(unreadable)" when it
// is no URL.
std::string withoutPassword(const std::string& proxyUrl);

}  // namespace Vexa::platform
