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
// [index-sha256=HEX]" (times in seconds since 1970, UTC). The index field
// names the release's SHA-256 index (release_index.h); builds that do not
// know it pass over it.
struct ReleaseStatement {
    int32_t version = 0;
    std::string listSha256;
    int64_t published = 0;
    int64_t expires = 0;
    std::string indexSha256;  // empty: the release has no index
};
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

// ".vexa-release": "accepted-version=N", "keys-serial=N", "revoked=<id>"...
struct ReleaseRecord {
    int32_t acceptedVersion = 0;
    int64_t keysSerial = 0;
    std::vector<KeyId> revoked;
};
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

// Empty when the release is acceptable under the built-in keys (after the
// key statement's endorsements and every revocation), otherwise the reason
// in English for the log. A key statement that no trusted key signs, or one
// older than the record's, is passed over (noted in *note): blocking it is
// no worse than withholding it. On acceptance the record takes the new
// version and *accepted the signed statement; what was learnt about keys
// is kept either way; *signedBy the key that signed the release.
std::string judgeRelease(const std::vector<ReleaseKey>& builtIn, const ReleaseEvidence& evidence,
                         const ReleaseExpectations& expected, ReleaseRecord& record,
                         std::string* note = nullptr, ReleaseStatement* accepted = nullptr,
                         ReleaseKey* signedBy = nullptr);

}  // namespace Vexa
