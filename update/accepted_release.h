#pragma once
// The release a run accepted: judged once, with every rule, then carried
// (through the run context) to whoever installs it, so that what is
// installed is byte for byte the list that was judged.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "update/release_index.h"

namespace Vexa {

struct AcceptedRelease {
    int32_t version = -1;          // the version answer's offer; -1 not known
    int32_t installedVersion = 0;  // the version the answer was asked for
    std::string versionText;       // the list's "version_str"
    std::string baseUrl;           // the site the release came from
    std::string fileListUrl;
    std::string list;  // the file list's bytes, exactly as judged
    std::string listSha256;
    bool overHttps = false;         // the version answer came over https
    bool signatureChecked = false;  // false: the build has no release key
    // Every file's and picture's SHA-256, when the signed statement names
    // an index; null for a release published without one.
    std::shared_ptr<const ReleaseIndex> index;
    // The patches from the installed version, signed by the release's key
    // for this very list; null when none are offered or they were refused.
    std::shared_ptr<const PatchIndex> patches;
    // Further bases holding the same site tree, in the order the signed
    // statement names them (https only when the answer came over https).
    std::vector<std::string> mirrors;
    // The release's own base gave no answer at all to the release check
    // (no connection or TLS handshake within the connect time-out): its
    // files start on the mirrors, without a first try there.
    bool baseSilent = false;
    bool critical = false;  // the maker marked it mandatory: no schedule, no "later"
};

using AcceptedReleasePtr = std::shared_ptr<const AcceptedRelease>;

}  // namespace Vexa
