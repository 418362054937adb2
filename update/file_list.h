#pragma once
// The file list of a version: a "version=" line, a header line beginning
// "MD5", then "digest-or-<DIR>,size,path" lines.

#include <iosfwd>
#include <string>
#include <vector>

#include "update/updater.h"

namespace Vexa {

// Appends the list's items (URLs left empty). Returns the number appended,
// or -1 when no "version=" line was found.
int parseItemList(std::istream& in, std::vector<FileItem>& items);

// Copies the stream from its position to the file (created or truncated).
// 0 written, -1 the file could not be created.
int saveStreamToFile(std::istream& in, const std::string& path);

// True when a listed path stays inside the installation: not absolute
// ("/", "\" or a drive such as "C:") and without a ".." component.
bool isSafeItemPath(const std::string& path);

// The item's place under a folder; "\" in a listed path separates folders.
std::string itemLocalPath(const std::string& folder, const std::string& itemPath);

// Percent-encodes a listed path for its URL: every byte but unreserved
// characters and "/".
std::string encodeItemPath(const std::string& itemPath);

// The URL prefix of a package: baseUrl "/" remoteDir "/", without doubled
// separators. An empty baseUrl adds no separator of its own.
std::string packagePrefix(const std::string& baseUrl, const std::string& remoteDir);

}  // namespace Vexa
