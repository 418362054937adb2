/*
 * Writes and reads two line-based text formats: the release's SHA-256 index of files and pictures,
 * and the patch index in its full or slim form. Each writer emits exactly the layout its parser
 * reads back, with entries in path order. The parsers fill the caller's struct as they go and
 * return false at the first bad line, so a failed parse can leave partial contents. They never
 * clear maps already filled, and a path that repeats is refused. Path builders name the patch
 * files, and sha256OfFile hashes a file on disk.
 */
#include "update/release_index.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/digest.h"
#include "platform/hex.h"
#include "transfer/installation_files.h"

namespace Vexa {

namespace {

// The first line of a release index is this tag followed directly by the decimal version; sizeof
// minus one gives its length without the terminating null.
constexpr const char kIndexTag[] = "vexa-index version=";

// Only exactly 64 lower-case hex digits pass; upper-case digits are refused.
bool isDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Only 1 to 15 plain digits, with no sign or blanks, so strtoll cannot overflow: the largest
// accepted value is 999999999999999.
bool parseSize(const std::string& text, int64_t& size) {
    if (text.empty() || text.size() > 15) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    size = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// Only exactly 32 lower-case hex digits pass.
bool isMd5(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool parseVersion(const std::string& text, int32_t& version) {
    int64_t value = 0;
    // The value is read as a size first, then anything above INT32_MAX is refused: "2147483647"
    // passes and "2147483648" fails.
    if (!parseSize(text, value) || value > INT32_MAX) return false;
    version = int32_t(value);
    return true;
}

constexpr const char kGunzipTag[] = "gunzip=";

// "<old size>,<new size>,<mtime>,<xfl>,<os>"
bool parseGunzipFields(const std::string& text, FilePatch& patch) {
    // The five comma-separated fields each must pass parseSize, so an empty field such as
    // "1,,3,4,5" fails.
    std::istringstream in(text);
    std::string field;
    int64_t values[5];
    for (int64_t& value : values)
        if (!std::getline(in, field, ',') || !parseSize(field, value)) return false;
    // A sixth field fails, mtime must fit 32 bits, and xfl and os must fit a byte. For example
    // "100,200,0,2,3" gives content sizes 100 and 200, mtime 0, xfl 2 and os 3.
    if (std::getline(in, field, ',') || values[2] > UINT32_MAX || values[3] > 255 ||
        values[4] > 255)
        return false;
    // The patch is written only once every check has passed, so a refused text leaves it
    // untouched.
    patch.ofContents = true;
    patch.sourceContentBytes = values[0];
    patch.targetContentBytes = values[1];
    patch.gzip.mtime = uint32_t(values[2]);
    patch.gzip.xfl = int(values[3]);
    patch.gzip.os = int(values[4]);
    return true;
}

}  // namespace

// The signed trusted comment of a patch index must equal this text exactly.
std::string patchStatementText(int32_t from, int32_t to, const std::string& listSha256) {
    return "vexa-patches from=" + std::to_string(from) + " to=" + std::to_string(to) +
           " list-sha256=" + listSha256;
}

std::string patchIndexPath(int32_t from, PatchIndexForm form) {
    // For example, from 12 gives "<folder>/from-12.idx" in slim form and "<folder>/from-12.txt" in
    // full form.
    return std::string(kPatchFolderName) + "/from-" + std::to_string(from) +
           (form == PatchIndexForm::Slim ? ".idx" : ".txt");
}

std::string patchFilePath(int32_t from, const std::string& listedPath) {
    // For example, from 12 and "bin/app" give "<folder>/from-12/bin/app.zst".
    return std::string(kPatchFolderName) + "/from-" + std::to_string(from) + "/" + listedPath +
           ".zst";
}

std::string patchIndexText(const PatchIndex& index, PatchIndexForm form) {
    const bool slim = form == PatchIndexForm::Slim;
    std::string text = (slim ? "vexa-patches-slim from=" : "vexa-patches from=") +
                       std::to_string(index.from) + " to=" + std::to_string(index.to) + "\n";
    for (const auto& [path, patch] : index.files) {
        // The slim form leaves out the target SHA-256, so each of its lines has one field fewer.
        text += "patch " + (slim ? std::string() : patch.targetSha256 + " ") + patch.sourceMd5 +
                " " + std::to_string(patch.size) + " ";
        // The gunzip token goes right before the path, where parsePatchIndex looks for it.
        if (patch.ofContents)
            text += kGunzipTag + std::to_string(patch.sourceContentBytes) + "," +
                    std::to_string(patch.targetContentBytes) + "," +
                    std::to_string(patch.gzip.mtime) + "," + std::to_string(patch.gzip.xfl) + "," +
                    std::to_string(patch.gzip.os) + " ";
        text += path + "\n";
    }
    return text;
}

bool parsePatchIndex(const std::string& text, PatchIndex& index, PatchIndexForm form) {
    const bool slim = form == PatchIndexForm::Slim;
    std::istringstream in(text);
    std::string line;
    const std::string from = slim ? "vexa-patches-slim from=" : "vexa-patches from=";
    // The header must begin with the form's own prefix, so a slim text is refused when read as
    // full, and the other way round.
    if (!std::getline(in, line) || line.compare(0, from.size(), from) != 0) return false;
    // In "vexa-patches from=7 to=9" the text between the prefix and " to=" is "7" and the rest is
    // "9"; both must be valid versions.
    const size_t to = line.find(" to=");
    if (to == std::string::npos ||
        !parseVersion(line.substr(from.size(), to - from.size()), index.from) ||
        !parseVersion(line.substr(to + 4), index.to))
        return false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // "patch [<sha256>] <md5> <size> <path>": the path is the rest of the line.
        std::vector<size_t> blanks;
        // Finds the first 3 blanks (slim) or 4 blanks (full); the last of them comes before the
        // path, so the path itself may hold blanks. ++at steps past each blank found.
        for (size_t at = 0; blanks.size() < (slim ? 3u : 4u); ++at) {
            at = line.find(' ', at);
            if (at == std::string::npos) return false;
            blanks.push_back(at);
        }
        const size_t last = blanks.back();
        // The path must not be empty, and the first word must be "patch".
        if (last + 1 >= line.size() || line.substr(0, blanks[0]) != "patch") return false;
        // field(k) is the text between blank k and blank k+1: md5 is field 0 and size field 1 in
        // the slim form, and each shifts up by one in the full form.
        const auto field = [&](size_t k) {
            return line.substr(blanks[k] + 1, blanks[k + 1] - blanks[k] - 1);
        };
        FilePatch patch;
        size_t k = 0;
        if (!slim) {
            patch.targetSha256 = field(k++);
            if (!isDigest(patch.targetSha256)) return false;
        }
        patch.sourceMd5 = field(k++);
        if (!isMd5(patch.sourceMd5) || !parseSize(field(k), patch.size)) return false;
        std::string path = line.substr(last + 1);
        // A listed path holds no comma: "gunzip=" with one is the contents form.
        const size_t e = path.find(' ');
        // The contents form needs the "gunzip=" prefix and a comma before the first blank. In
        // "gunzip=100,200,0,2,3 lib/a.gz" the fields are parsed and the path becomes "lib/a.gz";
        // "gunzip=x y" stays a literal path.
        if (path.compare(0, sizeof kGunzipTag - 1, kGunzipTag) == 0 && e != std::string::npos &&
            path.find(',') < e) {
            // Besides valid fields, a non-empty path must follow the blank.
            if (!parseGunzipFields(path.substr(sizeof kGunzipTag - 1, e - (sizeof kGunzipTag - 1)),
                                   patch) ||
                e + 1 >= path.size())
                return false;
            path.erase(0, e + 1);
        }
        // A path already present, from this text or from earlier contents, is refused.
        if (!index.files.emplace(path, patch).second) return false;
    }
    return true;
}

std::string releaseIndexText(const ReleaseIndex& index) {
    // Files are written first, then pictures, each in map key order.
    std::string text = kIndexTag + std::to_string(index.version) + "\n";
    for (const auto& [path, bytes] : index.files)
        text += "file " + bytes.sha256 + " " + std::to_string(bytes.size) + " " + path + "\n";
    for (const auto& [name, bytes] : index.pictures)
        text += "picture " + bytes.sha256 + " " + std::to_string(bytes.size) + " " + name + "\n";
    return text;
}

bool parseReleaseIndex(const std::string& text, ReleaseIndex& index) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.compare(0, sizeof kIndexTag - 1, kIndexTag) != 0)
        return false;
    int64_t version = 0;
    // The version must be digits to the end of the line; a trailing blank fails parseSize.
    if (!parseSize(line.substr(sizeof kIndexTag - 1), version) || version > INT32_MAX) return false;
    index.version = int32_t(version);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // "<kind> <sha256> <size> <name>": the name is the rest of the line,
        // blanks and all, exactly as the list has it.
        const size_t a = line.find(' ');
        const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        const size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        // The name after the third blank must not be empty.
        if (c == std::string::npos || c + 1 >= line.size()) return false;
        const std::string kind = line.substr(0, a);
        IndexedBytes bytes;
        bytes.sha256 = line.substr(a + 1, b - a - 1);
        if (!isDigest(bytes.sha256) || !parseSize(line.substr(b + 1, c - b - 1), bytes.size))
            return false;
        // The kind chooses the map, and any other kind is refused. The same name may appear once
        // as a file and once as a picture, since these are separate maps.
        std::map<std::string, IndexedBytes>* into = kind == "file"      ? &index.files
                                                    : kind == "picture" ? &index.pictures
                                                                        : nullptr;
        if (!into || !into->emplace(line.substr(c + 1), bytes).second) return false;
    }
    return true;
}

// The digest is set only on success.
bool sha256OfFile(const std::string& path, std::string& digest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    platform::Digest sha256(platform::DigestAlgorithm::kSha256);
    if (!sha256.valid()) return false;
    // 1 << 16 gives a 65536-byte read buffer.
    std::vector<char> buffer(size_t(1) << 16);
    // The last short read sets eof, but gcount still counts its bytes, so they are hashed before
    // the loop ends.
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && !sha256.update(buffer.data(), size_t(got))) return false;
    }
    // bad() separates a read error from a normal end of file.
    if (in.bad()) return false;
    const std::string raw = sha256.finish();
    if (raw.empty()) return false;
    digest = platform::hexText(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    return true;
}

}  // namespace Vexa
