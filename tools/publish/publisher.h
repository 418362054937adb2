#pragma once
// Turns a release folder into the static tree an update server serves:
//   <site>/<package>/...            every file plain and (by default, where smaller) as .gz
//   <site>/<package>/file.lst       the file list of the version
//   <site>/update_check/update_info.php   the version answer
//   <site>/SJSM/...                 optional pictures (notes, repair, animation)
// Each version gets its own package folder, built aside and moved into place;
// the answer is replaced atomically, last, so clients downloading an older
// version are never disturbed.

#include <cstdint>
#include <string>
#include <vector>

namespace VexaPublish {

struct Options {
    std::string releaseDir;
    std::string siteDir;
    int version = 0;
    std::string versionText;
    std::string baseUrl;                 // e.g. https://updates.example.com/ (ends with "/")
    std::string packageDir;              // e.g. pkg2
    std::vector<std::string> plainOnly;  // glob patterns of files not given a .gz form
    std::string picturesDir;             // optional: copied into <site>/SJSM/
    bool force = false;                  // publish a version not above the current one
    int gzipLevel = 9;
    std::string signKey;          // Ed25519 secret key (PEM); empty: unsigned
    int validDays = 30;           // the release statement expires after this
    bool allowPlainHttp = false;  // accept an http:// base URL
    int64_t now = 0;              // publishing time (seconds since 1970); 0: the clock's
    // Patches from each of the last this many published versions still in
    // the site (signed releases only); 0: none.
    int deltas = 3;
    // A staged rollout from the publishing time (with --sign-key), e.g.
    // "1%,5%@24h,25%@48h,100%@72h"; empty: every installation at once.
    std::string rollout;
    bool critical = false;  // no schedule holds it back
    // Further bases holding a copy of the whole site, in the order clients
    // try them when a file fails (signed into the release; --sign-key).
    std::vector<std::string> mirrors;
};

struct Result {
    bool ok = false;
    std::string error;  // what went wrong, for the user
    int files = 0;
    int folders = 0;
    int patches = 0;       // patches published, over all older versions
    int patchSources = 0;  // older versions that got a patch index
    int version = 0;       // the release a rollout change was made for
    std::string note;      // said to the maker, not an error
};

// Publishes; on any error the site is left exactly as it was.
Result publish(const Options& options);

// Makes a key pair: <prefix>.key (secret, PEM, mode 0600, never replaced)
// and <prefix>.pub (minisign public key file).
Result generateKeyPair(const std::string& prefix);

// Adds endorsed keys (public key files) and revoked key ids to the site's
// key statement (<site>/keys.txt), raises its serial, sets it to expire
// after validDays and signs it with signKey, which clients must already
// trust. With nothing to add it renews the statement as it is.
Result updateKeyStatement(const std::string& siteDir, const std::string& signKey,
                          const std::vector<std::string>& endorse,
                          const std::vector<std::string>& revoke, int validDays = 30);

// Changes the rollout of a published release without publishing again,
// signed with signKey (the release's key): a new statement with a higher
// serial in <site>/update_check/rollout-N.txt. Halting also makes the
// version answer offer the newest version below that is not halted (first
// installations get it); resuming makes it offer the release again when it
// is the newest. version -1: the one the site answers with, or for resume
// the newest halted one.
enum class RolloutChange { Percent, Halt, Resume };
Result changeRollout(const std::string& siteDir, const std::string& signKey, int version,
                     RolloutChange change, int basisPoints = 10000);

// The version the site currently answers with; -1 when it has none.
int publishedVersion(const std::string& siteDir);

// True when a relative path can be carried by a file list line and clients
// take it: no comma, control character or blank at either end of a part,
// not over kMaxItemPath bytes, and not one of the updater's own names
// (isSafeItemPath).
bool listablePath(const std::string& relative);

}  // namespace VexaPublish
