/*
 * Reads and writes the digest record as text. load checks the header, then parses each line into
 * an entry keyed by its path, and drops the whole record on any flaw. save writes the same line
 * format back in one piece. find and settled decide whether a stored digest may stand in for
 * hashing the file again.
 */
#include "update/digest_record.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "transfer/local_record.h"
#include "update/file_list.h"

namespace Vexa {

namespace {

constexpr char kHeader[] = "vexa-digests 1\n";

// Only 32 lowercase hex characters pass, so an uppercase digest makes the line, and with it the
// whole record, damaged.
bool isDigest(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The next blank-separated decimal number of line from pos on.
bool nextNumber(const std::string& line, size_t& pos, int64_t& value) {
    const size_t end = line.find(' ', pos);
    // Each number must end in a blank, which is why the last number is followed by one before the
    // path. More than 20 digits is refused before strtoull runs.
    if (end == std::string::npos || end == pos || end - pos > 20) return false;
    const std::string text = line.substr(pos, end - pos);
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // Every field must fit in int64_t, device and inode included, even though they are stored
    // unsigned.
    if (errno != 0 || v > uint64_t(INT64_MAX)) return false;
    value = int64_t(v);
    pos = end + 1;
    return true;
}

bool parseLine(const std::string& line, std::string& item, DigestRecord::Entry& e) {
    // 32 digest characters, a blank and at least one more character make 34, the shortest line
    // that can hold anything after the digest.
    if (line.size() < 34 || line[32] != ' ') return false;
    e.md5 = line.substr(0, 32);
    if (!isDigest(e.md5)) return false;
    size_t pos = 33;
    int64_t device = 0, inode = 0;
    if (!nextNumber(line, pos, e.identity.size) || !nextNumber(line, pos, device) ||
        !nextNumber(line, pos, inode) || !nextNumber(line, pos, e.identity.modifiedNs) ||
        !nextNumber(line, pos, e.identity.changedNs) || !nextNumber(line, pos, e.hashedAt))
        return false;
    e.identity.device = uint64_t(device);
    e.identity.inode = uint64_t(inode);
    // The path is the rest of the line, blanks included, and it must pass isSafeItemPath.
    item = line.substr(pos);
    return isSafeItemPath(item);
}

}  // namespace

DigestRecord DigestRecord::load(const std::string& path) {
    std::string text;
    const bool read = readLocalRecord(path, kMaxFileListBytes, text);
    DigestRecord record;
    if (!read || text.compare(0, sizeof kHeader - 1, kHeader) != 0) return record;
    size_t start = sizeof kHeader - 1;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A last line without its newline drops the whole record, not only that line.
        if (end == std::string::npos) return DigestRecord{};  // cut short
        std::string item;
        Entry e;
        if (!parseLine(text.substr(start, end - start), item, e)) return DigestRecord{};
        // A path listed twice keeps the entry from its later line.
        record.entries[item] = e;
        start = end + 1;
    }
    return record;
}

const DigestRecord::Entry* DigestRecord::find(const std::string& item,
                                              const platform::FileIdentity& identity,
                                              int64_t nowSeconds) const {
    const auto it = entries.find(item);
    if (it == entries.end() || !(it->second.identity == identity)) return nullptr;
    const int64_t age = nowSeconds - it->second.hashedAt;
    // With hashedAt 1000, a nowSeconds of 1000 + 604800 is still accepted and one second more is
    // not. A negative age, from a clock set back, is refused.
    if (age < 0 || age > kTrustSeconds) return nullptr;
    return &it->second;
}

bool DigestRecord::settled(const platform::FileIdentity& identity, int64_t hashStartNs) {
    const int64_t lastChange = std::max(identity.modifiedNs, identity.changedNs);
    // A change at 10 s with hashing started at 12 s gives 10 < 10, which is false, so the file is
    // not settled. A change at 9.9 s would be settled.
    return lastChange < hashStartNs - kSettleNs;
}

bool DigestRecord::save(const std::string& path) const {
    std::string text = kHeader;
    // Six numbers of at most 20 digits each, with their blanks, fit well within 160 bytes.
    char numbers[160];
    for (const auto& [item, e] : entries) {
        (void)std::snprintf(numbers, sizeof numbers,
                            " %" PRId64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64
                            " ",
                            e.identity.size, e.identity.device, e.identity.inode,
                            e.identity.modifiedNs, e.identity.changedNs, e.hashedAt);
        text += e.md5;
        text += numbers;
        text += item;
        text += '\n';
    }
    return platform::replaceFileWhole(path, text, 0644);
}

}  // namespace Vexa
