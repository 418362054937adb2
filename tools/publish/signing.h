#pragma once
// Signing helpers of the publisher.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "update/release_check.h"
#include "update/release_signature.h"

namespace VexaPublish {

// Loads the secret key for signing; refuses a file that others can read or
// one inside the published tree (nullptr, reason in error).
std::unique_ptr<Vexa::SigningKey> loadSecretKey(const std::string& path, const std::string& siteDir,
                                                std::string& error);

// The signature file of a file list: the list's bytes signed, the release
// statement as the trusted comment: version, the list's SHA-256,
// publishing time and expiry filled in here, the optional fields (index,
// rollout, critical, mirrors) as `statement` has them.
std::string signRelease(const Vexa::SigningKey& key, const std::string& list, int version,
                        int64_t now, int validDays, Vexa::ReleaseStatement statement = {});

}  // namespace VexaPublish
