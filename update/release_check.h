#pragma once
// What makes a release trustworthy, decided without any network or disk:
// the signed file list with its release statement, the maker's key
// statement (endorsed and revoked keys), and the installation's record of
// what it accepted before.
//
// Site tree:
//   <package>/file.lst            the file list ("version=N" first)
//   <package>/file.lst.minisig    its signature; the trusted comment is the
//                                 release statement (releaseStatementText)
//   keys.txt, keys.txt.minisig    optional key statement at the site root,
//                                 signed by a built-in key
// Installation: ".vexa-release", the record (highest version accepted,
// key statement serial, revoked keys), kept so that neither a rollback nor
// a revoked key is accepted after the record's facts were seen.

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/installation_files.h"
#include "update/release_signature.h"

namespace Vexa {

inline constexpr const char* kReleaseSignatureSuffix = ".minisig";
inline constexpr const char* kKeyStatementName = "keys.txt";

// "vexa-release version=N list-sha256=HEX published=T expires=T
// [index-sha256=HEX] [rollout=SCHEDULE] [critical=1] [mirrors=URL|URL...]"
// (times in seconds since 1970, UTC). The index field names the release's
// SHA-256 index (release_index.h); the rollout is the release's own default
// schedule from its publishing time; the mirrors are further bases holding
// the same site tree, tried in order when a file fails on the one before;
// builds that do not know a field pass over it.
struct RolloutStep {
    int64_t after = 0;        // seconds after the rollout's start
    int32_t basisPoints = 0;  // share of the installations, 0 to 10000
};
struct ReleaseStatement {
    int32_t version = 0;
    std::string listSha256;
    int64_t published = 0;
    int64_t expires = 0;
    std::string indexSha256;           // empty: the release has no index
    std::vector<RolloutStep> rollout;  // empty: every installation at once
    bool critical = false;             // no schedule holds it back
    std::vector<std::string> mirrors;  // http(s) bases ending in "/", in order
};
// At most this many mirrors, each at most kMaxMirrorUrl bytes: the
// statement must fit a signature file.
inline constexpr size_t kMaxMirrors = 4;
inline constexpr size_t kMaxMirrorUrl = 512;
// Whether `url` can be a mirror: http or https, ends in "/", no blank,
// control character or "|", at most kMaxMirrorUrl bytes.
bool isMirrorBase(const std::string& url);
std::string releaseStatementText(const ReleaseStatement& statement);
bool parseReleaseStatement(const std::string& text, ReleaseStatement& statement);

// keys.txt: a "vexa-keys serial=N expires=T" line, then "trust <public key
// line>" and "revoke <key id>" lines. Its endorsements hold only until it
// expires (a statement stating no expiry endorses nothing); its revocations
// always hold.
struct KeyStatement {
    int64_t serial = 0;
    int64_t expires = 0;  // seconds since 1970, UTC; 0: not stated
    std::vector<ReleaseKey> trusted;
    std::vector<KeyId> revoked;
};
std::string keyStatementText(const KeyStatement& statement);
bool parseKeyStatement(const std::string& text, KeyStatement& statement);

// A staged rollout's schedule: "1%,5%@24h,25%@2d,100%@72h" (shares with up
// to two decimals, times in m, h or d after the start; times rising, shares
// never falling). False for anything else.
bool parseRolloutSchedule(const std::string& text, std::vector<RolloutStep>& steps);
std::string rolloutScheduleText(const std::vector<RolloutStep>& steps);
// How far a signed time (a release's publishing, a rollout's start) may lie
// ahead of this computer's clock and still count as reached: clocks set by
// hand are often off by hours.
inline constexpr int64_t kClockTolerance = 86400;

// The share (basis points) a schedule gives at `now`; 0 before its first step.
int32_t rolloutShare(const std::vector<RolloutStep>& steps, int64_t start, int64_t now);
// Where an installation stands for one release, 0 to 9999: a hash of its
// identity and the version, so that each release picks its own first group.
int32_t rolloutBucket(const std::string& identity, int32_t version);

// update_check/rollout-N.txt, signed beside it (.minisig) by the key that
// signs release N, cached no longer than the version answer: "vexa-rollout
// version=N serial=S start=T halted=0|1 schedule=SCHEDULE". The maker
// changes it without publishing again; a higher serial replaces a lower.
struct RolloutStatement {
    int32_t version = 0;
    int64_t serial = 0;
    int64_t start = 0;
    bool halted = false;
    std::vector<RolloutStep> steps;
};
std::string rolloutStatementText(const RolloutStatement& statement);
bool parseRolloutStatement(const std::string& text, RolloutStatement& statement);
// The statement's file name inside update_check/.
std::string rolloutStatementName(int32_t version);

// ".vexa-release": "accepted-version=N", "keys-serial=N", "revoked=<id>"...,
// the last rollout statement accepted ("rollout=<statement text>"), and the
// mirrors of the last signed release ("mirror=URL"...): where the next list
// is asked for when its own base fails.
struct ReleaseRecord {
    int32_t acceptedVersion = 0;
    int64_t keysSerial = 0;
    std::vector<KeyId> revoked;
    bool hasRollout = false;
    RolloutStatement rollout;
    std::vector<std::string> mirrors;
};

// Whether release `release` (signed by `signer`) is offered to an
// installation now: a critical release always; otherwise by the rollout
// statement fetched (statementText and its signature, empty when none came)
// when it is signed by `signer`, for this version and no older than the one
// recorded, else by the recorded one for this version, else by the
// release's own schedule. A halted release is offered to nobody. A start
// up to kClockTolerance after `now` counts as started. The statement
// accepted goes into the record.
struct RolloutDecision {
    bool offered = true;
    int32_t share = 10000;  // basis points
    int32_t bucket = 0;
    std::string basis;  // what decided, for the log
};
RolloutDecision judgeRollout(const ReleaseKey& signer, const ReleaseStatement& release,
                             const std::string& statementText, const std::string& signatureText,
                             const std::string& identity, int64_t now, ReleaseRecord& record);
// A missing or unreadable record is an empty one.
ReleaseRecord readReleaseRecord(const std::string& path);
// Replaces the record through a temporary file; false when it cannot.
bool writeReleaseRecord(const std::string& path, const ReleaseRecord& record);

struct ReleaseEvidence {
    std::string list;           // the file list's bytes
    std::string listSignature;  // file.lst.minisig
    bool hasKeyStatement = false;
    std::string keyStatement;  // keys.txt and its signature, when present
    std::string keyStatementSignature;
};

struct ReleaseExpectations {
    int32_t targetVersion = -1;  // the version answer's; -1 not known
    int32_t installedVersion = 0;
    int64_t now = 0;  // seconds since 1970
};

// Why a release was refused, where it is not simply "not the maker's".
enum class ReleaseFault {
    None,
    Other,    // not signed, another list or version, older than accepted
    Expired,  // its statement has expired by this computer's clock
    // Published more than kClockTolerance after this computer's time: the
    // clock is behind (nothing about the release can be judged by it).
    ClockBehind,
};

// Empty when the release is acceptable under the built-in keys (after the
// key statement's endorsements and every revocation), otherwise the reason
// in English for the log. A key statement that no trusted key signs, or one
// older than the record's, is passed over (noted in *note): blocking it is
// no worse than withholding it. On acceptance the record takes the new
// version and *accepted the signed statement; what was learnt about keys
// is kept either way; *signedBy the key that signed the release; *fault
// why it was refused.
std::string judgeRelease(const std::vector<ReleaseKey>& builtIn, const ReleaseEvidence& evidence,
                         const ReleaseExpectations& expected, ReleaseRecord& record,
                         std::string* note = nullptr, ReleaseStatement* accepted = nullptr,
                         ReleaseKey* signedBy = nullptr, ReleaseFault* fault = nullptr);

}  // namespace Vexa
