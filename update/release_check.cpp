/*
 * Parses and prints the plain-text formats behind a release check: the release statement, the key
 * statement, the rollout statement with its schedule, and the installation's record file. It then
 * judges whether a release and its staged rollout may be accepted. judgeRelease builds the working
 * key set from the built-in keys, the record's revocations and a signed key statement, verifies
 * the list's signature, and checks the statement in its trusted comment against the list, the
 * versions and the clock. judgeRollout picks a rollout statement (fetched, recorded or the
 * release's own schedule) and compares the installation's hashed bucket with the share reached by
 * now. Both functions change the ReleaseRecord in place, which readReleaseRecord and
 * writeReleaseRecord load and store between runs.
 */
#include "update/release_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/files.h"
#include "transfer/local_record.h"

namespace Vexa {

namespace {

constexpr const char kReleaseTag[] = "vexa-release";
constexpr const char kKeysTag[] = "vexa-keys";
constexpr const char kRolloutTag[] = "vexa-rollout";
// Upper bound, 64 KiB, for the record file read by readReleaseRecord.
constexpr size_t kMaxRecord = size_t(64) * 1024;

// A whole decimal number, nothing else; false on overflow.
bool parseNumber(const std::string& text, int64_t& value) {
    // Eighteen digits at most keeps the value below 10^18, under INT64_MAX, so strtoll cannot
    // overflow; too long a text is refused rather than clamped. Leading zeros pass, so "007" gives
    // 7.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// "key=value" fields after a tag, separated by single blanks.
bool fields(const std::string& text, const char* tag,
            std::vector<std::pair<std::string, std::string>>& out) {
    // Words are split by any whitespace, so runs of blanks, tabs or newlines also separate fields.
    // A word without '=' or with an empty key refuses the whole text, while an empty value
    // ("key=") is kept.
    std::istringstream in(text);
    std::string word;
    if (!(in >> word) || word != tag) return false;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return true;
}

// Sixteen hex digits, read from the end: the last two digits become id[0], so the text holds the
// id's bytes in reverse order.
bool parseKeyId(const std::string& text, KeyId& id) {
    if (text.size() != 16) return false;
    for (size_t i = 0; i < 8; ++i) {
        const std::string pair = text.substr(14 - 2 * i, 2);
        char* end = nullptr;
        const long byte = std::strtol(pair.c_str(), &end, 16);
        // strtol alone would accept a leading sign or blank such as "+f"; the isxdigit test on the
        // first character and the end test on the rest make both characters hex digits.
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        id[i] = static_cast<unsigned char>(byte);
    }
    return true;
}

bool contains(const std::vector<KeyId>& ids, const KeyId& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Appends only ids not already present, so the record's revoked list stays free of duplicates and
// keeps first-seen order.
void addRevoked(std::vector<KeyId>& ids, const std::vector<KeyId>& more) {
    for (const KeyId& id : more)
        if (!contains(ids, id)) ids.push_back(id);
}

// The number on the list's first "version=" line; -1 when it has none.
int64_t listVersion(const std::string& list) {
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line.compare(start, 8, "version=") != 0) continue;
        return std::atoi(line.c_str() + start + 8);
    }
    return -1;
}

// Returns a pointer into `keys`; it must be used before that vector is changed again, as
// judgeRelease does.
const ReleaseKey* findKey(const std::vector<ReleaseKey>& keys, const KeyId& id) {
    for (const ReleaseKey& k : keys)
        if (k.id == id) return &k;
    return nullptr;
}

// Gives " mirrors=a|b", or nothing when there are no mirrors so the field is left out.
// isMirrorBase forbids '|' inside a URL, which lets the parser split on it.
std::string mirrorsText(const std::vector<std::string>& mirrors) {
    std::string text;
    for (const std::string& url : mirrors) text += (text.empty() ? " mirrors=" : "|") + url;
    return text;
}

}  // namespace

// Optional fields are printed only when set, and critical only when true; parseReleaseStatement
// accepts the fields in any order.
std::string releaseStatementText(const ReleaseStatement& s) {
    return std::string(kReleaseTag) + " version=" + std::to_string(s.version) +
           " list-sha256=" + s.listSha256 + " published=" + std::to_string(s.published) +
           " expires=" + std::to_string(s.expires) +
           (s.indexSha256.empty() ? std::string() : " index-sha256=" + s.indexSha256) +
           (s.rollout.empty() ? std::string() : " rollout=" + rolloutScheduleText(s.rollout)) +
           (s.critical ? " critical=1" : "") + mirrorsText(s.mirrors);
}

// rfind with position 0 is a prefix test. Bytes up to blank and DEL are refused because the
// statement is blank-separated; bytes from 0x80 up pass because c is unsigned.
bool isMirrorBase(const std::string& url) {
    if (url.size() > kMaxMirrorUrl || url.empty() || url.back() != '/') return false;
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    for (const unsigned char c : url)
        if (c <= ' ' || c == 0x7f || c == '|') return false;
    return true;
}

// Example: "1%,5%@24h,25.5%@2d" gives steps {after 0, 100}, {86400, 500} and {172800, 2550}. A
// failure can leave `steps` partly filled.
bool parseRolloutSchedule(const std::string& text, std::vector<RolloutStep>& steps) {
    steps.clear();
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        const size_t percent = item.find('%');
        // An empty item, as in "1%,,5%", has no '%' and is refused here.
        if (percent == std::string::npos || percent == 0) return false;
        // The share: digits, at most two decimals, at most 100.
        const std::string share = item.substr(0, percent);
        const size_t dot = share.find('.');
        const std::string whole = share.substr(0, dot);
        std::string fraction = dot == std::string::npos ? "" : share.substr(dot + 1);
        int64_t units = 0, hundredths = 0;
        if (!parseNumber(whole, units) || fraction.size() > 2 ||
            (dot != std::string::npos && !parseNumber(fraction, hundredths)))
            return false;
        // One decimal counts tenths: "2.5" gives 5, scaled to 50, so 2.50% is 250 basis points,
        // while "2.05" stays 5.
        if (fraction.size() == 1) hundredths *= 10;
        const int64_t basisPoints = units * 100 + hundredths;
        // "101%" is refused through units, "100.5%" through basisPoints.
        if (units > 100 || basisPoints > 10000) return false;
        RolloutStep step;
        step.basisPoints = int32_t(basisPoints);
        const std::string rest = item.substr(percent + 1);
        if (!rest.empty()) {
            // The time part is '@', a count and a one-letter unit, at least three characters such
            // as "@1h". A count of at most 100000 keeps `after` at or below 8.64e9 seconds.
            if (rest.size() < 3 || rest[0] != '@') return false;
            int64_t count = 0;
            if (!parseNumber(rest.substr(1, rest.size() - 2), count) || count > 100000)
                return false;
            const char unit = rest.back();
            const int64_t seconds = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
            if (!seconds) return false;
            step.after = count * seconds;
        }
        // Times must rise strictly and shares never fall. Only the first step may omit its time,
        // since any later step without one has after 0 and fails.
        if (!steps.empty() &&
            (step.after <= steps.back().after || step.basisPoints < steps.back().basisPoints))
            return false;
        steps.push_back(step);
    }
    // getline drops an empty final item, so a trailing comma has to be refused here; an empty text
    // yields no steps and is refused too.
    return !steps.empty() && !text.empty() && text.back() != ',';
}

// Inverse of parseRolloutSchedule. 2550 prints as "25.5%" and 205 as "2.05%"; 5400 seconds prints
// as "@90m", 172800 as "@2d".
std::string rolloutScheduleText(const std::vector<RolloutStep>& steps) {
    std::string text;
    for (const RolloutStep& step : steps) {
        if (!text.empty()) text += ',';
        text += std::to_string(step.basisPoints / 100);
        if (const int hundredths = step.basisPoints % 100; hundredths != 0) {
            text += '.';
            text += char('0' + hundredths / 10);
            if (hundredths % 10) text += char('0' + hundredths % 10);
        }
        text += '%';
        if (step.after == 0) continue;
        // The largest unit that states the time exactly.
        if (step.after % 86400 == 0)
            text += "@" + std::to_string(step.after / 86400) + "d";
        else if (step.after % 3600 == 0)
            text += "@" + std::to_string(step.after / 3600) + "h";
        else
            text += "@" + std::to_string(step.after / 60) + "m";
    }
    return text;
}

// Takes the share of the last step already reached. Because times rise and shares never fall, that
// is the largest reached share. With steps {0,100},{86400,500}: one hour after start gives 100,
// one second before start gives 0.
int32_t rolloutShare(const std::vector<RolloutStep>& steps, int64_t start, int64_t now) {
    int32_t share = 0;
    for (const RolloutStep& step : steps)
        if (now >= start + step.after) share = step.basisPoints;
    return share;
}

// sha256Hex yields hex text, so the first 16 hex digits are the digest's first 64 bits. Adding the
// version gives each release its own ordering of installations.
int32_t rolloutBucket(const std::string& identity, int32_t version) {
    const std::string digest = sha256Hex(identity + "/" + std::to_string(version));
    // The first 64 bits of the digest, reduced: every bucket equally likely
    // to within 10^-15.
    const uint64_t value = std::strtoull(digest.substr(0, 16).c_str(), nullptr, 16);
    return int32_t(value % 10000);
}

// One line, because the record stores it after "rollout=" and reads it back line by line.
std::string rolloutStatementText(const RolloutStatement& s) {
    return std::string(kRolloutTag) + " version=" + std::to_string(s.version) +
           " serial=" + std::to_string(s.serial) + " start=" + std::to_string(s.start) +
           " halted=" + (s.halted ? "1" : "0") + " schedule=" + rolloutScheduleText(s.steps);
}

// One trailing newline is allowed, as a fetched file may end with it; any other newline refuses
// the text. Unknown keys and malformed values are passed over, but each of the five fields needs
// one valid occurrence.
bool parseRolloutStatement(const std::string& text, RolloutStatement& s) {
    std::vector<std::pair<std::string, std::string>> f;
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.find('\n') != std::string::npos || !fields(line, kRolloutTag, f)) return false;
    bool version = false, serial = false, start = false, halted = false, schedule = false;
    for (const auto& [key, value] : f) {
        int64_t n = 0;
        if (key == "version" && parseNumber(value, n) && n <= INT32_MAX) {
            s.version = int32_t(n);
            version = true;
        } else if (key == "serial" && parseNumber(value, n)) {
            s.serial = n;
            serial = true;
        } else if (key == "start" && parseNumber(value, n)) {
            s.start = n;
            start = true;
        } else if (key == "halted" && (value == "0" || value == "1")) {
            s.halted = value == "1";
            halted = true;
        } else if (key == "schedule" && parseRolloutSchedule(value, s.steps)) {
            schedule = true;
        }
    }
    return version && serial && start && halted && schedule;
}

std::string rolloutStatementName(int32_t version) {
    return "rollout-" + std::to_string(version) + ".txt";
}

// The bucket is set before any other test, so it is reported even for a critical release.
RolloutDecision judgeRollout(const ReleaseKey& signer, const ReleaseStatement& release,
                             const std::string& statementText, const std::string& signatureText,
                             const std::string& identity, int64_t now, ReleaseRecord& record) {
    RolloutDecision decision;
    decision.bucket = rolloutBucket(identity, release.version);
    // A critical release keeps the defaults: offered, share 10000.
    if (release.critical) {
        decision.basis = "a critical release";
        return decision;
    }
    // A recorded statement counts only for this same version.
    const bool recorded = record.hasRollout && record.rollout.version == release.version;
    RolloutStatement fetched;
    ReleaseSignature signature;
    std::string refused;
    // Refusals are tested in order: none came, bad signature, wrong content, then older serial
    // than recorded. An equal serial is accepted again.
    if (statementText.empty()) {
        refused = "no rollout statement";
    } else if (!parseSignature(signatureText, signature) || signature.keyId != signer.id ||
               !verifySignature(signer, signature, statementText)) {
        refused = "the rollout statement is not signed by the release's key";
    } else if (!parseRolloutStatement(statementText, fetched) ||
               fetched.version != release.version) {
        refused = "the rollout statement is unreadable or for another version";
    } else if (recorded && fetched.serial < record.rollout.serial) {
        refused = "the rollout statement (serial " + std::to_string(fetched.serial) +
                  ") is older than one seen before (serial " +
                  std::to_string(record.rollout.serial) + ")";
    }
    RolloutStatement rollout;
    // The accepted statement replaces the recorded one, so a later older serial is refused against
    // it.
    if (refused.empty()) {
        rollout = fetched;
        record.hasRollout = true;
        record.rollout = fetched;
        decision.basis = "rollout statement serial " + std::to_string(fetched.serial);
    } else if (recorded) {
        rollout = record.rollout;
        decision.basis =
            refused + "; the one seen before holds (serial " + std::to_string(rollout.serial) + ")";
    } else {
        // No statement to use: the release's own schedule runs from its publishing time. An empty
        // schedule means every installation at once, a single step after 0 at 10000.
        rollout.version = release.version;
        rollout.start = release.published;
        rollout.steps = release.rollout;
        if (rollout.steps.empty()) rollout.steps.push_back(RolloutStep{0, 10000});
        decision.basis = refused + "; the release's own schedule holds";
    }
    // A start signed a few hours ahead of this clock has begun: the maker's
    // clock and a clock set by hand disagree that much.
    const int64_t judgedAt =
        rollout.start > now && rollout.start - now <= kClockTolerance ? rollout.start : now;
    decision.share = rollout.halted ? 0 : rolloutShare(rollout.steps, rollout.start, judgedAt);
    if (rollout.halted) decision.basis += ", halted";
    // Buckets run 0 to 9999, so share 500 offers buckets 0 to 499 (5%), share 10000 offers all and
    // share 0 offers none.
    decision.offered = decision.bucket < decision.share;
    return decision;
}

// Unknown fields are passed over. The four required fields need one valid occurrence each, while a
// malformed optional field (index, rollout, mirrors) refuses the whole statement.
bool parseReleaseStatement(const std::string& text, ReleaseStatement& s) {
    std::vector<std::pair<std::string, std::string>> f;
    if (!fields(text, kReleaseTag, f)) return false;
    bool version = false, digest = false, published = false, expires = false;
    for (const auto& [key, value] : f) {
        int64_t n = 0;
        if (key == "version" && parseNumber(value, n) && n <= INT32_MAX) {
            s.version = int32_t(n);
            version = true;
        } else if (key == "list-sha256" && value.size() == 64) {
            s.listSha256 = value;
            digest = true;
        } else if (key == "published" && parseNumber(value, n)) {
            s.published = n;
            published = true;
        } else if (key == "expires" && parseNumber(value, n)) {
            s.expires = n;
            expires = true;
        } else if (key == "index-sha256") {
            if (value.size() != 64) return false;
            s.indexSha256 = value;
        } else if (key == "rollout") {
            if (!parseRolloutSchedule(value, s.rollout)) return false;
        } else if (key == "critical") {
            // Any value other than "1" reads as not critical.
            s.critical = value == "1";
        } else if (key == "mirrors") {
            // A signed field that does not read is a broken release, not a
            // missing field.
            size_t from = 0;
            // substr with npos takes the rest of the value for the last URL. An empty segment
            // fails isMirrorBase, and a fifth URL is refused by kMaxMirrors.
            for (;;) {
                const size_t bar = value.find('|', from);
                const std::string url = value.substr(from, bar - from);
                if (!isMirrorBase(url) || s.mirrors.size() == kMaxMirrors) return false;
                s.mirrors.push_back(url);
                if (bar == std::string::npos) break;
                from = bar + 1;
            }
        }
    }
    return version && digest && published && expires;
}

// expires is printed only when set; zero means not stated.
std::string keyStatementText(const KeyStatement& s) {
    std::string text = std::string(kKeysTag) + " serial=" + std::to_string(s.serial) +
                       (s.expires > 0 ? " expires=" + std::to_string(s.expires) : std::string()) +
                       "\n";
    for (const ReleaseKey& k : s.trusted) text += "trust " + publicKeyLine(k) + "\n";
    for (const KeyId& id : s.revoked) text += "revoke " + keyIdText(id) + "\n";
    return text;
}

// The first line must be exactly serial, optionally followed by expires, in that order; any other
// field refuses the statement. A trailing carriage return there is skipped by the word split.
bool parseKeyStatement(const std::string& text, KeyStatement& s) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return false;
    std::vector<std::pair<std::string, std::string>> f;
    if (!fields(line, kKeysTag, f) || f.empty() || f.size() > 2 || f[0].first != "serial" ||
        !parseNumber(f[0].second, s.serial))
        return false;
    if (f.size() == 2 && (f[1].first != "expires" || !parseNumber(f[1].second, s.expires)))
        return false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are skipped, but an unknown verb or a malformed key or id refuses the whole
        // statement.
        if (line.empty()) continue;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) return false;
        const std::string verb = line.substr(0, blank), value = line.substr(blank + 1);
        if (verb == "trust") {
            ReleaseKey key;
            if (!parsePublicKey(value, key)) return false;
            s.trusted.push_back(key);
        } else if (verb == "revoke") {
            KeyId id;
            if (!parseKeyId(value, id)) return false;
            s.revoked.push_back(id);
        } else {
            return false;
        }
    }
    return true;
}

// Unrecognised or malformed lines are passed over. Repeated numbers keep the last value, revoked
// ids are deduplicated, and mirrors stop at kMaxMirrors. An unreadable rollout line leaves
// hasRollout false.
ReleaseRecord readReleaseRecord(const std::string& path) {
    ReleaseRecord record;
    std::string text;
    // Larger than this program ever writes it: damaged, read as none.
    if (!readLocalRecord(path, kMaxRecord, text)) return record;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        int64_t n = 0;
        KeyId id;
        if (key == "accepted-version" && parseNumber(value, n) && n <= INT32_MAX)
            record.acceptedVersion = int32_t(n);
        else if (key == "keys-serial" && parseNumber(value, n))
            record.keysSerial = n;
        else if (key == "revoked" && parseKeyId(value, id) && !contains(record.revoked, id))
            record.revoked.push_back(id);
        else if (key == "rollout")
            record.hasRollout = parseRolloutStatement(value, record.rollout);
        else if (key == "mirror" && isMirrorBase(value) && record.mirrors.size() < kMaxMirrors)
            record.mirrors.push_back(value);
    }
    return record;
}

// Writes the same keys readReleaseRecord reads, one per line, with file mode 0644.
bool writeReleaseRecord(const std::string& path, const ReleaseRecord& record) {
    std::string text = "accepted-version=" + std::to_string(record.acceptedVersion) + "\n" +
                       "keys-serial=" + std::to_string(record.keysSerial) + "\n";
    for (const KeyId& id : record.revoked) text += "revoked=" + keyIdText(id) + "\n";
    if (record.hasRollout) text += "rollout=" + rolloutStatementText(record.rollout) + "\n";
    for (const std::string& mirror : record.mirrors) text += "mirror=" + mirror + "\n";
    return platform::replaceFileWhole(path, text, 0644);
}

// The record is changed in place even when the release is refused: the key serial and revocations
// learnt stay, and only acceptedVersion waits for acceptance.
std::string judgeRelease(const std::vector<ReleaseKey>& builtIn, const ReleaseEvidence& evidence,
                         const ReleaseExpectations& expected, ReleaseRecord& record,
                         std::string* note, ReleaseStatement* accepted, ReleaseKey* signedBy,
                         ReleaseFault* fault) {
    // Starts as Other, so every early return reports Other unless a later branch sets another
    // fault.
    if (fault) *fault = ReleaseFault::Other;
    // Keys: the built-in ones, plus those a built-in key endorses in a key
    // statement no older than the last one seen, minus every revoked key.
    std::vector<ReleaseKey> keys;
    for (const ReleaseKey& k : builtIn)
        if (!contains(record.revoked, k.id)) keys.push_back(k);
    if (evidence.hasKeyStatement) {
        ReleaseSignature signature;
        KeyStatement statement;
        const ReleaseKey* signer = nullptr;
        // The key statement must be signed by a key already in `keys`: a built-in one not revoked,
        // because endorsed keys are added only afterwards.
        if (!parseSignature(evidence.keyStatementSignature, signature) ||
            !(signer = findKey(keys, signature.keyId)) ||
            !verifySignature(*signer, signature, evidence.keyStatement) ||
            !parseKeyStatement(evidence.keyStatement, statement)) {
            if (note) *note = "the key statement is not signed by a built-in key: passed over";
        } else if (statement.serial < record.keysSerial) {
            if (note)
                *note = "the key statement's serial " + std::to_string(statement.serial) +
                        " is older than " + std::to_string(record.keysSerial) + ": passed over";
        } else {
            record.keysSerial = statement.serial;
            addRevoked(record.revoked, statement.revoked);
            // Also drops built-in keys newly revoked by this statement.
            keys.erase(
                std::remove_if(keys.begin(), keys.end(),
                               [&](const ReleaseKey& k) { return contains(record.revoked, k.id); }),
                keys.end());
            // A replayed statement from before a revocation must not bring
            // the revoked key back: endorsements need a statement that has
            // not expired.
            if (statement.expires <= expected.now) {
                if (note && !statement.trusted.empty())
                    *note =
                        statement.expires == 0
                            ? "the key statement states no expiry: its endorsements are not used"
                            : "the key statement expired at " + std::to_string(statement.expires) +
                                  ": its endorsements are not used";
            } else {
                for (const ReleaseKey& k : statement.trusted)
                    if (!contains(record.revoked, k.id) && !findKey(keys, k.id)) keys.push_back(k);
            }
        }
    }

    ReleaseSignature signature;
    if (!parseSignature(evidence.listSignature, signature))
        return "the file list has no readable signature";
    // Tested before the unknown-key case so that a revoked signer is named as revoked.
    if (contains(record.revoked, signature.keyId))
        return "the file list is signed by the revoked key " + keyIdText(signature.keyId);
    const ReleaseKey* signer = findKey(keys, signature.keyId);
    if (!signer) return "the file list is signed by the unknown key " + keyIdText(signature.keyId);
    if (!verifySignature(*signer, signature, evidence.list))
        return "the file list's signature does not verify";

    ReleaseStatement statement;
    if (!parseReleaseStatement(signature.trustedComment, statement))
        return "the release statement is unreadable: " + signature.trustedComment;
    // Exact text comparison, so the statement's digest must match sha256Hex's letter case.
    if (statement.listSha256 != sha256Hex(evidence.list))
        return "the release statement is for another file list";
    // A list with no version line gives -1, which never equals a parsed version.
    if (listVersion(evidence.list) != statement.version)
        return "the file list's version differs from the signed version " +
               std::to_string(statement.version);
    // A target of -1 means no version answer, and the test is skipped.
    if (expected.targetVersion >= 0 && statement.version != expected.targetVersion)
        return "the signed version " + std::to_string(statement.version) +
               " differs from the offered version " + std::to_string(expected.targetVersion);
    // An equal version passes, so the installed release can be checked again.
    if (statement.version < expected.installedVersion)
        return "the signed version " + std::to_string(statement.version) +
               " is older than the installed version " + std::to_string(expected.installedVersion);
    if (statement.version < record.acceptedVersion)
        return "the signed version " + std::to_string(statement.version) +
               " is older than version " + std::to_string(record.acceptedVersion) +
               ", accepted before";
    // The maker signed it after this computer's time: the clock is behind,
    // and neither the expiry nor a rollout can be judged by it.
    if (statement.published - expected.now > kClockTolerance) {
        if (fault) *fault = ReleaseFault::ClockBehind;
        return "the release statement was published at " + std::to_string(statement.published) +
               ", more than a day after this computer's time " + std::to_string(expected.now) +
               ": its clock looks wrong";
    }
    // An expiry equal to now already counts as expired.
    if (statement.expires <= expected.now) {
        if (fault) *fault = ReleaseFault::Expired;
        return "the release statement expired at " + std::to_string(statement.expires) +
               " (this computer's time " + std::to_string(expected.now) + ")";
    }

    // The tests above ensure the statement's version is at least acceptedVersion, so this stores
    // the statement's version.
    record.acceptedVersion = std::max(record.acceptedVersion, statement.version);
    if (accepted) *accepted = statement;
    if (signedBy) *signedBy = *signer;
    if (fault) *fault = ReleaseFault::None;
    return std::string();
}

}  // namespace Vexa
