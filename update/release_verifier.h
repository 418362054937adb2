#pragma once
// Judges a fetched file list as a release: fetches its signature and the
// site's key statement, applies every rule of release_check.h against the
// installation's record, and yields the accepted release as a value.

#include <cstdint>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "update/accepted_release.h"
#include "update/bounded_fetch.h"
#include "update/release_signature.h"

namespace Vexa {

struct ReleaseQuery {
    std::string baseUrl;
    std::string fileListUrl;
    std::string installDir;        // where the record of accepted releases lives
    int32_t offeredVersion = -1;   // the version answer's; -1 not known
    int32_t installedVersion = 0;  // the version the answer was asked for
    bool overHttps = false;
    long timeoutSeconds = 20;        // the signature's and the key statement's deadline
    long indexTimeoutSeconds = 120;  // the SHA-256 index's, as large as the list
    long lowSpeedSeconds = 60;
    // The version whose files the installation holds (its own list's); the
    // patches from it are asked with the evidence. -1: none asked.
    int32_t patchSourceVersion = -1;
    // The list came from its ".gz": the site publishes its metadata packed,
    // so the SHA-256 index and the slim patch index are asked packed too.
    bool packedMetadata = false;
    // An update to a newer version (installedVersion > 0) honours the
    // release's rollout; the installation's identity decides where it stands.
    std::string identity;
};

// The installation's identity (kIdentityName in installDir), drawn and kept
// at the first call; a folder that cannot keep one gets a fresh draw each
// time (still a fair share of the fleet).
std::string installationIdentity(const std::string& installDir);

enum class ReleaseVerdict {
    Accepted,
    Withheld,    // the maker's release, but not offered to this installation now
    NotFetched,  // the signature could not be fetched (network)
    Refused,     // not the maker's, not for this version, older (logged)
    Expired,     // the maker's, but expired by this computer's clock (logged)
    ClockWrong,  // the maker's, published well after this computer's time (logged)
};

// With no keys every list is accepted unchecked (a build without keys);
// otherwise nothing is accepted that fails a rule. What was learnt about
// keys is recorded in installDir either way. On acceptance `accepted` holds
// the release with the list's bytes.
[[nodiscard]] ReleaseVerdict judgeFetchedRelease(BoundedFetcher& fetcher, Logger* logger,
                                                 const std::vector<ReleaseKey>& keys,
                                                 const ReleaseQuery& query, std::string list,
                                                 AcceptedRelease& accepted);

}  // namespace Vexa
