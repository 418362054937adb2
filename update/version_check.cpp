#include "update/version_check.h"

#include <cstdio>
#include <istream>
#include <sstream>

#include "logging/printable.h"
#include "transfer/error_codes.h"
#include "transfer/line_reader.h"
#include "transfer/text_utils.h"

namespace Vexa {

namespace {

constexpr int32_t kLineCheckNewVersion = 271;
// A version answer is four short lines; no real one comes near 1 MiB.
constexpr size_t kMaxVersionAnswer = 1 << 20;
constexpr size_t kMaxAnswerLine = 998;
// How much of an answer that is not the server's goes into the log.
constexpr size_t kShownAnswerBytes = 120;

bool isHttps(const std::string& url) {
    return matchPrefix("https://", url.c_str(), nullptr) != nullptr;
}

}  // namespace

int parseVersionInfo(std::istream& in, int32_t& targetVersion, std::string& baseUrl,
                     std::string& packageDir, std::string& fileListUrl) {
    static const char* const kKeys[] = {
        "TargetVersion=", "BaseURL=", "PackageDir=", "FileListURL="};
    std::string* const stringOutputs[] = {nullptr, &baseUrl, &packageDir, &fileListUrl};
    int count = 0;
    std::string line;
    // A line longer than a list's line ends the reading, as the list reader does.
    while (readLine(in, line, kMaxAnswerLine) == LineRead::Line) {
        for (int key = 0; key < 4; ++key) {
            const char* rest = matchPrefix(kKeys[key], line.c_str(), nullptr);
            if (!rest) continue;
            std::string value(rest);
            trimSpaces(value);
            if (key == 0) {
                int32_t number = 0;
                if (std::sscanf(value.c_str(), "%d", &number) != 1) break;
                targetVersion = number;
            } else {
                *stringOutputs[key] = value;
            }
            ++count;
            break;
        }
    }
    return count;
}

VersionVerdict askVersion(BoundedFetcher& fetcher, Logger* logger, const VersionQuery& query,
                          VersionAnswer& answer) {
    // The query is sent whole, however long the user identity is.
    const std::string url = query.checkUrl + "?prd=" + urlEncode(query.product) +
                            "&curVer=" + std::to_string(query.currentVersion) +
                            "&chn=" + std::to_string(query.channel) +
                            "&uid=" + urlEncode(query.user);
    if (!isHttps(url))
        logMessage(logger, kLevelWarning, "Vexa::Updater::download2stream", 312,
                   "Fetching data from network without security measure! CA path: , URL: %s",
                   url.c_str());
    std::string body;
    BoundedFetcher::Limits limits;
    limits.maxBytes = kMaxVersionAnswer;
    limits.timeoutSeconds = query.timeoutSeconds;
    limits.lowSpeedSeconds = query.lowSpeedSeconds;
    switch (fetcher.fetch(url, limits, body)) {
        case BoundedFetcher::Result::Ok:
            break;
        case BoundedFetcher::Result::HttpStatus:
            // A server that answers with a refusal (403, 404, 5xx) is
            // reachable: telling the user to check their network would send
            // them astray.
            if (fetcher.lastStatus() >= 400) {
                logStatusMessage(logger, kLevelError, "Vexa::Updater::checkNewVersion",
                                 kLineCheckNewVersion, kErrorHttpStatus,
                                 "The update server refused the version check: HTTP status %ld",
                                 fetcher.lastStatus());
                return VersionVerdict::Refused;
            }
            logMessage(logger, kLevelError, "Vexa::Updater::checkNewVersion", kLineCheckNewVersion,
                       "The version check got no answer: HTTP status %ld", fetcher.lastStatus());
            return VersionVerdict::NotFetched;
        case BoundedFetcher::Result::NotFetched:
            if (fetcher.proxyAskedForPassword()) {
                logStatusMessage(logger, kLevelError, "Vexa::Updater::checkNewVersion",
                                 kLineCheckNewVersion, kErrorProxyPassword,
                                 "The version check got no answer: the proxy answered the tunnel "
                                 "request with HTTP status 407");
                return VersionVerdict::ProxyAuth;
            }
            logMessage(logger, kLevelError, "Vexa::Updater::checkNewVersion", kLineCheckNewVersion,
                       "The version check got no answer: %s",
                       fetcher.isStopped() ? "stopped" : "no connection, or too slow or large");
            return VersionVerdict::NotFetched;
    }
    std::istringstream in(body);
    if (parseVersionInfo(in, answer.target, answer.baseUrl, answer.packageDir, answer.fileListUrl) <
        1) {
        // What came instead tells support staff whose page it was (a
        // network's login page, a proxy's notice).
        const std::string begins = escapeControls(body.substr(0, kShownAnswerBytes));
        logStatusMessage(logger, kLevelError, "Vexa::Updater::checkNewVersion",
                         kLineCheckNewVersion, kErrorInvalidInput,
                         "The version answer is not the update server's: no recognised line in "
                         "%zu bytes (a network's login page?), beginning \"%s\"",
                         body.size(), begins.c_str());
        return VersionVerdict::NoAnswer;
    }
    answer.overHttps = isHttps(query.checkUrl);
    // An https answer cannot send the client to plain http: whoever could
    // change the answer would then serve the package unprotected.
    for (const std::string* named : {&answer.baseUrl, &answer.fileListUrl}) {
        if (!answer.overHttps || named->empty() || isHttps(*named)) continue;
        logStatusMessage(logger, kLevelError, "Vexa::Updater::checkNewVersion",
                         kLineCheckNewVersion, kErrorReleaseRefused,
                         "Release refused: an https answer names a URL that is not https: %s",
                         named->c_str());
        return VersionVerdict::InsecureUrl;
    }
    return query.currentVersion < answer.target ? VersionVerdict::Newer : VersionVerdict::NotNewer;
}

}  // namespace Vexa
