#pragma once
// The version protocol: one GET of the check URL with the installation's
// query, answered by "TargetVersion=", "BaseURL=", "PackageDir=" and
// "FileListURL=" lines.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "logging/logger.h"
#include "update/bounded_fetch.h"

namespace Vexa {

// Parses a version answer; returns the number of recognised key lines.
// Outputs the answer does not give keep their values.
int parseVersionInfo(std::istream& in, int32_t& targetVersion, std::string& baseUrl,
                     std::string& packageDir, std::string& fileListUrl);

struct VersionQuery {
    std::string checkUrl;
    int32_t currentVersion = 0;
    std::string product;
    int32_t channel = 0;
    std::string user;
    long timeoutSeconds = 20;
    long lowSpeedSeconds = 60;
};

struct VersionAnswer {
    int32_t target = 0;
    std::string baseUrl;
    std::string packageDir;
    std::string fileListUrl;
    bool overHttps = false;  // the answer came over https
};

enum class VersionVerdict {
    Newer,
    NotNewer,
    NotFetched,   // no answer (network, deadline, stop)
    Refused,      // the server answered 4xx/5xx
    NoAnswer,     // the body held no recognised line
    InsecureUrl,  // an https answer named a URL that is not https
    ProxyAuth,    // the proxy asked for a password (or refused the one given)
};

// Asks the server. answer's fields are written only from what the answer
// gives (they keep their values otherwise); every failure is logged.
[[nodiscard]] VersionVerdict askVersion(BoundedFetcher& fetcher, Logger* logger,
                                        const VersionQuery& query, VersionAnswer& answer);

}  // namespace Vexa
