#pragma once
// ".vexa-digests" in the installation: the MD5 digest of each installed file
// as it was last hashed, beside the identity the file had then (which file,
// its size, when its bytes and its metadata last changed). A file whose
// identity is unchanged since still holds those bytes, so the verification
// takes the digest from here instead of reading the file again; hashing a
// 500 MiB installation at every start and every update is what the user
// waits for otherwise.
//
// Trusted only within bounds: a file that changed in any way (written,
// replaced, renamed over, touched, its mode changed) has another change time,
// which its owner cannot set back; a file hashed within kSettleNs of its
// last change is not recorded, since a change within the same clock tick
// would leave no trace; and every digest is taken again after
// kTrustSeconds, so damage that leaves the metadata alone (a failing disk)
// is found within days. A missing, unreadable or damaged record is empty:
// everything is hashed as before.
//
// Format: the line "vexa-digests 1", then one line per file:
// "<md5> <size> <device> <inode> <modified ns> <changed ns> <hashed at, s> <path>"
// with the path as the list names it (last, so it may hold blanks).

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/files.h"
#include "transfer/installation_files.h"

namespace Vexa {

inline constexpr int64_t kTrustSeconds = int64_t(7) * 24 * 3600;
inline constexpr int64_t kSettleNs = int64_t(2) * 1000000000;  // FAT-style file times tick in 2 s

class DigestRecord {
public:
    struct Entry {
        platform::FileIdentity identity;
        std::string md5;
        int64_t hashedAt = 0;  // seconds of the real clock
    };

    // The record at path; empty when it is missing, no regular file, larger
    // than any list could make it, or damaged anywhere.
    static DigestRecord load(const std::string& path);

    // The entry of a listed path when the file still has the identity it
    // had when hashed, and was hashed no more than kTrustSeconds before
    // nowSeconds (and not in the future).
    const Entry* find(const std::string& item, const platform::FileIdentity& identity,
                      int64_t nowSeconds) const;

    // True when a file hashed from hashStartNs on with this identity may be
    // recorded: its last change lies clearly before the hashing began.
    static bool settled(const platform::FileIdentity& identity, int64_t hashStartNs);

    void put(const std::string& item, const Entry& entry) { entries[item] = entry; }
    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }

    // Replaces the record at path whole (written beside it, then renamed);
    // false when it could not be written, leaving the old one.
    bool save(const std::string& path) const;

private:
    std::unordered_map<std::string, Entry> entries;
};

}  // namespace Vexa
