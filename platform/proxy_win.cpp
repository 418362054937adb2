// The user's proxy settings as WinHTTP reads them (the Internet Options:
// automatic detection, a PAC script, a fixed proxy and its exceptions),
// for the log. The requests themselves apply them in http_winhttp.cpp.
#include "platform/proxy.h"

#include "platform/win_common.h"

#include <winhttp.h>

#include <algorithm>
#include <cwchar>

namespace Vexa::platform {

namespace {

// Takes ownership of a string WinHTTP allocated: it converts the string to UTF-8 and frees it with
// GlobalFree, so each field must pass through here exactly once. Null gives an empty string.
std::string ownedText(LPWSTR text) {
    if (!text) return {};
    std::string out = win::narrow(text, wcslen(text));
    ::GlobalFree(text);
    return out;
}

}  // namespace

std::string withoutPassword(const std::string& proxyUrl) {
    // [scheme://][user[:password]@]host[:port][/...]
    const size_t schemeEnd = proxyUrl.find("://");
    const size_t userStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const size_t hostEnd = proxyUrl.find_first_of("/?#", userStart);
    const size_t at = proxyUrl.rfind('@', hostEnd == std::string::npos ? proxyUrl.size() : hostEnd);
    if (at == std::string::npos || at < userStart) return proxyUrl;
    const size_t colon = proxyUrl.find(':', userStart);
    if (colon == std::string::npos || colon > at) return proxyUrl;
    return proxyUrl.substr(0, colon + 1) + "***" + proxyUrl.substr(at);
}

std::string proxySettingsForLog() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&user)) return {};
    const std::string pac = ownedText(user.lpszAutoConfigUrl);
    const std::string proxy = ownedText(user.lpszProxy);
    const std::string bypass = ownedText(user.lpszProxyBypass);
    std::string settings;
    const auto add = [&](const std::string& part) {
        if (!settings.empty()) settings += ' ';
        settings += part;
    };
    if (user.fAutoDetect) add("auto-detect");
    if (!pac.empty()) add("pac=" + withoutPassword(pac));
    // "host:port" or "http=host:port;https=host:port".
    if (!proxy.empty()) {
        std::string shown;
        size_t start = 0;
        // Entries end at ';' or a blank, and the last one ends at the string's end; start then
        // passes size and the loop stops. Empty entries from doubled separators are dropped. A
        // "scheme=" prefix is kept while only the address is masked: "http=u:p@h:80 https=h:443"
        // gives "http=u:***@h:80;https=h:443".
        while (start <= proxy.size()) {
            const size_t end = std::min(proxy.find_first_of("; ", start), proxy.size());
            const std::string entry = proxy.substr(start, end - start);
            const size_t equals = entry.find('=');
            if (!entry.empty()) {
                if (!shown.empty()) shown += ';';
                shown +=
                    equals == std::string::npos
                        ? withoutPassword(entry)
                        : entry.substr(0, equals + 1) + withoutPassword(entry.substr(equals + 1));
            }
            start = end + 1;
        }
        add("proxy=" + shown);
    }
    // Exceptions are shown only beside some other setting.
    if (!settings.empty() && !bypass.empty()) add("bypass=" + bypass);
    return settings;
}

}  // namespace Vexa::platform
