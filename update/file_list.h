#pragma once
// The file list of a version: a "version=" line, a header line beginning
// "MD5", then "digest-or-<DIR>,size,path" lines.

#include <iosfwd>
#include <string>
#include <vector>

#include "update/updater.h"

namespace Vexa {

// The largest file list fetched: a line is at most 998 bytes, so 64 MiB
// holds 67,000 lines of the longest kind and about a million typical ones,
// far beyond any real package; past it the fetch fails like a broken one.
inline constexpr size_t kMaxFileListBytes = 64u << 20;

// The longest line a list may have (without its line end); a path must
// leave room for the digest and the size in it.
inline constexpr size_t kMaxListLine = 998;

// Appends the list's items (URLs left empty). Returns the number appended,
// -1 when no "version=" line was found, or -2 when a line is longer than
// kMaxListLine or holds a NUL byte (nothing appended then: a list is taken
// whole or not at all).
int parseItemList(std::istream& in, std::vector<FileItem>& items);

// The version a list names for people and programs: each line is split at
// its last "=", key "version" gives the number (atoi), "version_str" the
// display text; later lines win; 0 and empty when absent. CR LF line ends
// are read as LF.
struct ListVersion {
    int32_t number = 0;
    std::string text;
};
ListVersion readListVersion(std::istream& in);

// Copies the stream from its position to the file (created or truncated).
// 0 written, -1 the file could not be created.
int saveStreamToFile(std::istream& in, const std::string& path);

// True when a listed path stays inside the installation and clear of the
// program's own files: not empty, no NUL byte, not absolute ("/", "\" or a
// drive such as "C:"), no ".." component, no component ending in
// ".download_cfg" or ".vexa-copy" (state and temporary files), and not
// starting with the download folder "tmp" or naming ".vexa-update.lock",
// ".vexa-release", ".vexa-digests" (or either with ".new") or "file.lst" at
// the top.
bool isSafeItemPath(const std::string& path);

// The longest path a list line can carry: the line's 998 bytes less a
// digest, a size of ten digits and two commas.
inline constexpr size_t kMaxItemPath = 998 - 32 - 10 - 2;

// The item's place under a folder; "\" in a listed path separates folders.
std::string itemLocalPath(const std::string& folder, const std::string& itemPath);

// Percent-encodes a listed path for its URL: every byte but unreserved
// characters and "/".
std::string encodeItemPath(const std::string& itemPath);

// The URL prefix of a package: baseUrl "/" remoteDir "/", without doubled
// separators. An empty baseUrl adds no separator of its own.
std::string packagePrefix(const std::string& baseUrl, const std::string& remoteDir);

}  // namespace Vexa
