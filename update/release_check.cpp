#include "update/release_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace Vexa {

namespace {

constexpr const char kReleaseTag[] = "vexa-release";
constexpr const char kKeysTag[] = "vexa-keys";
constexpr size_t kMaxRecord = size_t(64) * 1024;

// A whole decimal number, nothing else; false on overflow.
bool parseNumber(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// "key=value" fields after a tag, separated by single blanks.
bool fields(const std::string& text, const char* tag,
            std::vector<std::pair<std::string, std::string>>& out) {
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

bool parseKeyId(const std::string& text, KeyId& id) {
    if (text.size() != 16) return false;
    for (size_t i = 0; i < 8; ++i) {
        const std::string pair = text.substr(14 - 2 * i, 2);
        char* end = nullptr;
        const long byte = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        id[i] = static_cast<unsigned char>(byte);
    }
    return true;
}

bool contains(const std::vector<KeyId>& ids, const KeyId& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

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

const ReleaseKey* findKey(const std::vector<ReleaseKey>& keys, const KeyId& id) {
    for (const ReleaseKey& k : keys)
        if (k.id == id) return &k;
    return nullptr;
}

}  // namespace

std::string releaseStatementText(const ReleaseStatement& s) {
    return std::string(kReleaseTag) + " version=" + std::to_string(s.version) +
           " list-sha256=" + s.listSha256 + " published=" + std::to_string(s.published) +
           " expires=" + std::to_string(s.expires) +
           (s.indexSha256.empty() ? std::string() : " index-sha256=" + s.indexSha256);
}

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
        }
    }
    return version && digest && published && expires;
}

std::string keyStatementText(const KeyStatement& s) {
    std::string text = std::string(kKeysTag) + " serial=" + std::to_string(s.serial) +
                       (s.expires > 0 ? " expires=" + std::to_string(s.expires) : std::string()) +
                       "\n";
    for (const ReleaseKey& k : s.trusted) text += "trust " + publicKeyLine(k) + "\n";
    for (const KeyId& id : s.revoked) text += "revoke " + keyIdText(id) + "\n";
    return text;
}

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

ReleaseRecord readReleaseRecord(const std::string& path) {
    ReleaseRecord record;
    if (!platform::isRegularFile(path)) return record;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    size_t read = 0;
    while (std::getline(in, line) && (read += line.size() + 1) <= kMaxRecord) {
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
    }
    return record;
}

bool writeReleaseRecord(const std::string& path, const ReleaseRecord& record) {
    std::string text = "accepted-version=" + std::to_string(record.acceptedVersion) + "\n" +
                       "keys-serial=" + std::to_string(record.keysSerial) + "\n";
    for (const KeyId& id : record.revoked) text += "revoked=" + keyIdText(id) + "\n";
    return platform::replaceFileWhole(path, text, 0644);
}

std::string judgeRelease(const std::vector<ReleaseKey>& builtIn, const ReleaseEvidence& evidence,
                         const ReleaseExpectations& expected, ReleaseRecord& record,
                         std::string* note, ReleaseStatement* accepted,
                         ReleaseKey* signedBy) {
    // Keys: the built-in ones, plus those a built-in key endorses in a key
    // statement no older than the last one seen, minus every revoked key.
    std::vector<ReleaseKey> keys;
    for (const ReleaseKey& k : builtIn)
        if (!contains(record.revoked, k.id)) keys.push_back(k);
    if (evidence.hasKeyStatement) {
        ReleaseSignature signature;
        KeyStatement statement;
        const ReleaseKey* signer = nullptr;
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
    if (contains(record.revoked, signature.keyId))
        return "the file list is signed by the revoked key " + keyIdText(signature.keyId);
    const ReleaseKey* signer = findKey(keys, signature.keyId);
    if (!signer) return "the file list is signed by the unknown key " + keyIdText(signature.keyId);
    if (!verifySignature(*signer, signature, evidence.list))
        return "the file list's signature does not verify";

    ReleaseStatement statement;
    if (!parseReleaseStatement(signature.trustedComment, statement))
        return "the release statement is unreadable: " + signature.trustedComment;
    if (statement.listSha256 != sha256Hex(evidence.list))
        return "the release statement is for another file list";
    if (listVersion(evidence.list) != statement.version)
        return "the file list's version differs from the signed version " +
               std::to_string(statement.version);
    if (expected.targetVersion >= 0 && statement.version != expected.targetVersion)
        return "the signed version " + std::to_string(statement.version) +
               " differs from the offered version " + std::to_string(expected.targetVersion);
    if (statement.version < expected.installedVersion)
        return "the signed version " + std::to_string(statement.version) +
               " is older than the installed version " + std::to_string(expected.installedVersion);
    if (statement.version < record.acceptedVersion)
        return "the signed version " + std::to_string(statement.version) +
               " is older than version " + std::to_string(record.acceptedVersion) +
               ", accepted before";
    if (statement.expires <= expected.now)
        return "the release statement expired at " + std::to_string(statement.expires);

    record.acceptedVersion = std::max(record.acceptedVersion, statement.version);
    if (accepted) *accepted = statement;
    if (signedBy) *signedBy = *signer;
    return std::string();
}

}  // namespace Vexa
