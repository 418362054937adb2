/*
 * Reads a version's file list into FileItems and screens listed paths before they name local files
 * or URLs. parseItemList skips to the "version=" line, then to the header starting "MD5", then
 * turns each "digest,size,path" line into an item. readListVersion scans key=value lines for the
 * version. isSafeItemPath is the gate on listed paths, and itemLocalPath, encodeItemPath and
 * packagePrefix build an item's local place and its URL parts.
 */
#include "update/file_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <sstream>

#include "platform/files.h"
#include "transfer/error_codes.h"
#include "transfer/file_refresh.h"
#include "transfer/installation_files.h"
#include "transfer/line_reader.h"
#include "transfer/text_utils.h"

namespace Vexa {

namespace {

enum class Line { Read, End, TooLong };

// The list's lines through the one bounded reader. A NUL byte would cut the
// line's text short without a trace (a path "a\0/../x" read as "a"), and a
// line cut short would end the list silently: neither is taken.
Line readListLine(std::istream& in, std::string& line) {
    switch (readLine(in, line, kMaxListLine)) {
        case LineRead::Line:
            // A NUL byte is reported as TooLong, so callers refuse it exactly as they refuse an
            // overlong line.
            return line.find('\0') == std::string::npos ? Line::Read : Line::TooLong;
        case LineRead::TooLong:
            return Line::TooLong;
        case LineRead::End:
            break;
    }
    return Line::End;
}

std::string trimField(std::string field) {
    trimSpaces(field);
    trimChar('\t', field);
    return field;
}

}  // namespace

int parseItemList(std::istream& in, std::vector<FileItem>& items) {
    std::string line;
    // Items already in the vector before this call are kept; tooLong drops only the ones this call
    // appended.
    const size_t first = items.size();
    auto tooLong = [&] {
        items.resize(first);
        return -2;
    };
    for (;;) {  // the version line
        const Line r = readListLine(in, line);
        if (r == Line::TooLong) return tooLong();
        if (r == Line::End) return -1;
        if (std::strncmp(trimSpaces(line.data()), "version=", 8) == 0) break;
    }
    for (;;) {  // the header line; without one there are no items
        const Line r = readListLine(in, line);
        if (r == Line::TooLong) return tooLong();
        // A list that ends after its version line has no items; that is 0, not an error.
        if (r == Line::End) return 0;
        if (std::strncmp(trimSpaces(line.data()), "MD5", 3) == 0) break;
    }
    int count = 0;
    for (;;) {
        const Line r = readListLine(in, line);
        if (r == Line::TooLong) return tooLong();
        if (r == Line::End) break;
        std::vector<std::string> fields;
        // Blank lines and lines with two fields or fewer are skipped silently; fields after the
        // third are ignored.
        if (splitString(line.c_str(), ",", fields) <= 2) continue;
        for (std::string& f : fields) f = trimField(f);
        int size = 0;
        // A size that does not start with a number skips the line; "%d" reads only the leading
        // digits, so "12abc" gives 12.
        if (std::sscanf(fields[1].c_str(), "%d", &size) != 1) continue;
        trimSpaces(fields[0]);
        trimSpaces(fields[2]);
        // The path is the third field and the digest the first.
        items.emplace_back(nullptr, fields[2].c_str(), fields[0].c_str(), int32_t(size));
        ++count;
    }
    return count;
}

ListVersion readListVersion(std::istream& in) {
    ListVersion found;
    std::string line;
    // An overlong line ends the scan quietly, keeping what was found before it.
    while (readLine(in, line, kMaxListLine) == LineRead::Line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The split is at the last "=", so "version_str=1=2" yields key "version_str=1" and
        // matches nothing.
        const size_t eq = line.rfind('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        // A non-numeric value gives 0.
        if (key == "version")
            found.number = int32_t(std::atoi(line.c_str() + eq + 1));
        else if (key == "version_str")
            found.text = line.substr(eq + 1);
    }
    return found;
}

int saveStreamToFile(std::istream& in, const std::string& path) {
    // Never through a link planted at the list's name.
    std::ofstream out;
    if (!platform::openWithoutFollowing(*out.rdbuf(), path,
                                        std::ios::out | std::ios::binary | std::ios::trunc))
        return -1;
    char block[1024];
    while (in) {
        in.read(block, sizeof block);
        // The last read is usually short; gcount writes just the bytes it got.
        out.write(block, in.gcount());
    }
    return 0;
}

bool isSafeItemPath(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    // A drive prefix such as "C:" or "c:x" is refused in either letter case.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    static const std::string kOwnNames[] = {
        kDownloadFolderName, kLockFileName, kIdentityName, kBackOffName, kReleaseRecordName,
        std::string(kReleaseRecordName) + kReplacingSuffix, kDigestRecordName,
        std::string(kDigestRecordName) + kReplacingSuffix, kFileListName,
        // Beside the list on the server: its signature and its SHA-256 index.
        std::string(kFileListName) + ".minisig", std::string(kFileListName) + ".sha256",
        kPatchFolderName};
    static const char* const kOwnSuffixes[] = {kStateFileSuffix, kCopySuffix, kPatchSuffix,
                                               kContentsSuffix, kFileTagSuffix};
    size_t start = 0;
    // The bound "<=" lets a trailing separator yield an empty last part, so "a/" checks "a" and
    // then "".
    while (start <= path.size()) {
        const size_t end = path.find_first_of("/\\", start);
        const size_t stop = end == std::string::npos ? path.size() : end;
        const std::string part = path.substr(start, stop - start);
        if (part == "..") return false;
        // Own names are refused only as the first part: "file.lst" is refused, "sub/file.lst" is
        // allowed.
        if (start == 0)
            for (const std::string& own : kOwnNames)
                if (part == own) return false;
        // Temporary-copy names and the program's suffixes are refused in every part, at any depth.
        if (platform::isTemporaryCopyName(part)) return false;
        for (const char* suffix : kOwnSuffixes) {
            const size_t n = std::strlen(suffix);
            if (part.size() >= n && part.compare(part.size() - n, n, suffix) == 0) return false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

std::string itemLocalPath(const std::string& folder, const std::string& itemPath) {
    std::string relative = itemPath;
    for (char& c : relative)
        if (c == '\\') c = platform::kPathSeparator;
    return platform::appendPath(folder, relative);
}

std::string encodeItemPath(const std::string& itemPath) {
    return percentEncode(itemPath, true, false);
}

std::string packagePrefix(const std::string& baseUrl, const std::string& remoteDir) {
    std::string prefix = baseUrl;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += remoteDir;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    return prefix;
}

}  // namespace Vexa
