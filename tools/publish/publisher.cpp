/*
 * Turns a release folder into a static update-site tree. publish checks its options, walks the
 * release with collect, and copies each file into a hidden staging folder under the site, with a
 * .gz beside it unless excluded. It then writes file.lst and, with a key, a signed release index,
 * patches from older package folders and a rollout statement. Only then does it rename staging
 * into the package folder and replace update_check/update_info.php, so the answer never names a
 * package that is not in place. changeRollout re-signs one version's rollout statement and points
 * the answer at the newest release not halted. All shared state lives on disk: package folders are
 * found through their file.lst, and the answered version is read back from update_info.php.
 */
#include "tools/publish/publisher.h"

#include <ctime>
#include <memory>

#include "tools/publish/signing.h"
#include "update/file_list.h"
#include "update/release_check.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <climits>
#include <map>
#include <random>
#include <sstream>

#include "transfer/gunzip.h"
#include "transfer/gzip_rebuild.h"
#include "transfer/installation_files.h"
#include "transfer/zstd_patch.h"
#include "update/md5.h"
#include "update/release_index.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace VexaPublish {

namespace {

// One release item. A folder carries "<DIR>" as its digest and size 0. A file carries its MD5 for
// file.lst, its SHA-256 for the signed index and patch entries, and a size of at most 0x7FFFFFFF.
struct Entry {
    std::string relative;  // with "/" separators
    bool folder = false;
    std::string digest;
    long long size = 0;
    std::string sha256;
};

// Truncates and writes the file, then returns the stream state after close, so a failed write or
// close reports false. A partly written file is left in place.
bool writeWhole(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return bool(out);
}

// The text and its gzip beside it (path + ".gz"): clients that know the
// packed form ask only for that, so it is written even where it comes out a
// few bytes larger than the text (a short index), saving them a request.
bool writeWithPacked(const fs::path& path, const std::string& text, int level) {
    return writeWhole(path, text) && Vexa::gzipFile(path.string(), path.string() + ".gz", level);
}

// Walks the release depth-first in name order, folders before their contents.
bool collect(const fs::path& root, const fs::path& dir, std::vector<Entry>& out,
             std::string& error) {
    std::vector<fs::directory_entry> children;
    // Folders are listed into a vector first, so a read error stops the walk before any child is
    // visited.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        children.push_back(*it);
    if (ec) {
        error = "cannot read folder " + dir.string() + ": " + ec.message();
        return false;
    }
    // Sorting by file name makes the entry order, and with it file.lst, the same on every run for
    // the same tree.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    for (const auto& child : children) {
        const std::string relative = fs::relative(child.path(), root).generic_string();
        if (!listablePath(relative)) {
            error =
                "the file list cannot carry this path (a comma, a control character, blanks at "
                "an end, over " +
                std::to_string(Vexa::kMaxItemPath) +
                " bytes, or a name of the updater's own such as tmp/ or *.download_cfg): " +
                relative;
            return false;
        }
        // symlink_status does not follow links. A link to a folder or a file therefore falls to
        // the last branch and is refused.
        const auto status = child.symlink_status(ec);
        if (fs::is_directory(status)) {
            // The folder goes in before its contents. publish relies on this, creating each folder
            // in staging before copying files into it.
            out.push_back({relative, true, "<DIR>", 0, {}});
            if (!collect(root, child.path(), out, error)) return false;
        } else if (fs::is_regular_file(status)) {
            Entry e{relative, false, "", 0, {}};
            if (!Vexa::md5OfFile(child.path().string(), e.digest) ||
                !Vexa::sha256OfFile(child.path().string(), e.sha256) ||
                ::access(child.path().c_str(), R_OK) != 0) {
                error = "cannot read file " + child.path().string();
                return false;
            }
            // The size limit keeps every size within a 32-bit signed field. A size that cannot be
            // read also fails here through ec.
            e.size = (long long)fs::file_size(child.path(), ec);
            if (ec || e.size > 0x7FFFFFFFLL) {
                error = "file too large for the file list (2 GiB at most): " + relative;
                return false;
            }
            out.push_back(e);
        } else {
            error = "not a plain file or folder (links are not published): " + relative;
            return false;
        }
    }
    return true;
}

// Each pattern is tried on the whole relative path with FNM_PATHNAME, so '*' does not cross '/',
// and then on the bare name. For example, "*.zip" matches "data/a.zip" only through the name.
bool matchesAny(const std::vector<std::string>& patterns, const std::string& relative) {
    const std::string name = fs::path(relative).filename().string();
    for (const std::string& p : patterns) {
        if (fnmatch(p.c_str(), relative.c_str(), FNM_PATHNAME) == 0) return true;
        if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    }
    return false;
}

// Combines the process id with a random 32-bit value in hex, such as "4242-0000beef". It names the
// staging folder and the answer's temporary file.
std::string uniqueSuffix() {
    std::random_device rd;
    char buffer[32];
    (void)std::snprintf(buffer, sizeof buffer, "%d-%08x", int(getpid()), unsigned(rd()));
    return buffer;
}

struct OlderVersion {
    int version = 0;
    fs::path folder;
    std::map<std::string, Vexa::FileItem> files;  // by path
};

// The published versions below `below` still in the site, newest first, at
// most `count`: each package folder whose list names its version.
std::vector<OlderVersion> olderVersions(const fs::path& site, int below, int count) {
    std::vector<OlderVersion> found;
    std::error_code ec;
    // A site that cannot be read yields no older versions. Hidden folders, the staging folder
    // among them, are skipped.
    for (const auto& child : fs::directory_iterator(site, ec)) {
        const std::string name = child.path().filename().string();
        if (name.empty() || name[0] == '.' || !child.is_directory(ec)) continue;
        std::ifstream in(child.path() / Vexa::kFileListName, std::ios::binary);
        if (!in) continue;
        const int version = Vexa::readListVersion(in).number;
        // Versions of 0 or below, and those at or above `below`, are left out, so the version
        // being published never patches against itself.
        if (version >= below || version <= 0) continue;
        // readListVersion has consumed part of the stream, so it is rewound before the full parse.
        in.clear();
        in.seekg(0);
        std::vector<Vexa::FileItem> items;
        if (Vexa::parseItemList(in, items) < 0) continue;
        OlderVersion older;
        older.version = version;
        older.folder = child.path();
        for (Vexa::FileItem& item : items)
            if (item.md5 != Vexa::kFolderDigest) older.files[item.path] = std::move(item);
        found.push_back(std::move(older));
    }
    std::sort(found.begin(), found.end(),
              [](const OlderVersion& a, const OlderVersion& b) { return a.version > b.version; });
    // Two folders claiming one version: the first in order counts.
    found.erase(std::unique(found.begin(), found.end(),
                            [](const OlderVersion& a, const OlderVersion& b) {
                                return a.version == b.version;
                            }),
                found.end());
    // A count of 0 leaves the result empty, which is how --deltas 0 turns patches off.
    if (int(found.size()) > count) found.resize(size_t(count));
    return found;
}

// A patch of a gzip file's decompressed contents, made only where the
// client's rebuild (transfer/gzip_rebuild.h) reproduces the new file byte
// for byte: then the client gets the very file this release publishes.
// The entry gets the contents' sizes and the header; false when not so.
bool makeContentsPatch(const fs::path& oldGzip, const fs::path& newGzip, const fs::path& patch,
                       const fs::path& scratch, Vexa::FilePatch& entry) {
    const std::string oldContents = (scratch / "old").string();
    const std::string newContents = (scratch / "new").string();
    Vexa::GzipHeader header, oldHeader;
    std::error_code ec;
    // Short-circuits in order. First it checks that the new gzip rebuilds exactly, which also
    // inflates it to "new". Then it inflates the old one to "old", and only then makes the zstd
    // patch. Both inflations are capped at kMaxPatchedFileBytes.
    const bool made =
        Vexa::gzipRebuildsExactly(newGzip.string(), newContents, (scratch / "rebuilt").string(),
                                  Vexa::kMaxPatchedFileBytes, header) &&
        Vexa::inflateSimpleGzip(oldGzip.string(), oldContents, Vexa::kMaxPatchedFileBytes,
                                oldHeader) == Vexa::kGzipRebuildOk &&
        Vexa::makeZstdPatch(oldContents, newContents, patch.string());
    if (made) {
        entry.ofContents = true;
        entry.sourceContentBytes = int64_t(fs::file_size(oldContents, ec));
        entry.targetContentBytes = int64_t(fs::file_size(newContents, ec));
        entry.gzip = header;
    }
    // The scratch contents are removed whatever happened. A failed removal makes the function
    // report no patch.
    fs::remove(oldContents, ec);
    fs::remove(newContents, ec);
    return made && !ec;
}

// Patches from one older version into staging, with their signed index in
// both forms; a patch that does not save at least 1 % of what a client
// fetches instead (the .gz, or the plain file where there is none) is not
// kept. False only when writing fails.
bool publishPatches(const OlderVersion& older, const std::vector<Entry>& entries, const Options& o,
                    const fs::path& staging, const std::string& list, const Vexa::SigningKey& key,
                    Result& result) {
    Vexa::PatchIndex index;
    index.from = older.version;
    index.to = o.version;
    std::error_code ec;
    const fs::path scratch = staging / ".contents";
    fs::create_directories(scratch, ec);
    for (const Entry& e : entries) {
        if (e.folder) continue;
        const auto found = older.files.find(e.relative);
        // Skipped: files new in this release, files whose MD5 is unchanged, and files above the
        // patch size cap.
        if (found == older.files.end() || found->second.md5 == e.digest ||
            e.size > Vexa::kMaxPatchedFileBytes)
            continue;
        const fs::path source = older.folder / e.relative;
        if (!fs::is_regular_file(source, ec)) continue;
        const fs::path patch = staging / Vexa::patchFilePath(older.version, e.relative);
        fs::create_directories(patch.parent_path(), ec);
        const fs::path target = fs::path(o.releaseDir) / e.relative;
        // plainEntry describes a patch of the raw file. `entry` becomes a contents patch only when
        // that one wins below.
        const Vexa::FilePatch plainEntry{e.sha256, found->second.md5, 0};
        Vexa::FilePatch entry = plainEntry;
        const fs::path contents = scratch / "patch";
        // The raw-file patch is written straight to its final path. A contents patch is made
        // beside it in scratch for comparison.
        const bool plain = Vexa::makeZstdPatch(source.string(), target.string(), patch.string());
        // A gzip file: its contents' patch where that is the smaller one.
        if (makeContentsPatch(source, target, contents, scratch, entry) &&
            (!plain || fs::file_size(contents, ec) < fs::file_size(patch, ec))) {
            fs::rename(contents, patch, ec);
            if (ec) return false;
        } else if (entry.ofContents) {
            entry = plainEntry;
        }
        fs::remove(contents, ec);
        if (!fs::exists(patch, ec)) continue;  // too large or unreadable: fetched whole
        const fs::path packed = staging / (e.relative + ".gz");
        // The baseline is what the client would otherwise fetch: the .gz in staging when there is
        // one, or else the plain size.
        const uintmax_t whole =
            fs::exists(packed, ec) ? fs::file_size(packed, ec) : uintmax_t(e.size);
        const uintmax_t size = fs::file_size(patch, ec);
        // Kept when it saves bytes: at least 1 % of the whole file, as a
        // patch of contents that share nothing with the old (a few bytes
        // under the .gz of random data) saves nothing worth applying it.
        if (ec || size + whole / 100 >= whole) {
            fs::remove(patch, ec);
            continue;
        }
        entry.size = int64_t(size);
        index.files[e.relative] = entry;
    }
    fs::remove_all(scratch, ec);
    // With no patch kept, the folder for patches from this version is removed, so no empty folder
    // ships.
    if (index.files.empty()) {
        fs::remove_all(staging / Vexa::kPatchFolderName / ("from-" + std::to_string(older.version)),
                       ec);
        return true;
    }
    // The statement binds the from and to versions and the SHA-256 of the new file list, tying
    // each patch index to this exact list.
    const std::string statement =
        Vexa::patchStatementText(older.version, o.version, Vexa::sha256Hex(list));
    // Each index form is signed on its own. Any write or signing failure returns false, and
    // publish then removes the whole staging folder.
    for (const Vexa::PatchIndexForm form :
         {Vexa::PatchIndexForm::Full, Vexa::PatchIndexForm::Slim}) {
        const std::string text = Vexa::patchIndexText(index, form);
        const std::string signature = key.sign(text, statement);
        const fs::path indexPath = staging / Vexa::patchIndexPath(older.version, form);
        // The full form only for clients that read it plain.
        const bool written = form == Vexa::PatchIndexForm::Full
                                 ? writeWhole(indexPath, text)
                                 : writeWithPacked(indexPath, text, o.gzipLevel);
        if (signature.empty() || !written ||
            !writeWhole(indexPath.string() + Vexa::kReleaseSignatureSuffix, signature))
            return false;
    }
    result.patches += int(index.files.size());
    ++result.patchSources;
    return true;
}

// Seconds of the file's modification time; 0 when there is none.
int64_t modifiedSecond(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? int64_t(info.st_mtime) : 0;
}

// Servers such as nginx make a file's entity tag of its modification second
// and size: a file replaced within the same second by one of the same size
// (a halt and a resume) would keep its tag, and an edge revalidating its
// copy would keep the old one. The new file gets a later second.
bool newerThan(const fs::path& path, int64_t before) {
    if (modifiedSecond(path) > before) return true;
    // UTIME_OMIT leaves the access time alone, and the modification time becomes before + 1. For
    // example, a file still at second 1000 after replacement is set to 1001.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(before + 1), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool replaceChanged(const fs::path& path, const std::string& text) {
    // The time is taken before replacing; a missing file gives 0, so any real modification time
    // then passes newerThan.
    const int64_t before = modifiedSecond(path);
    return Vexa::platform::replaceFileWhole(path.string(), text, 0644) && newerThan(path, before);
}

bool writeRolloutStatement(const fs::path& site, const Vexa::SigningKey& key,
                           const Vexa::RolloutStatement& statement) {
    // The signed text has a trailing newline. The statement text is passed again, without the
    // newline, as sign's second argument.
    const std::string text = Vexa::rolloutStatementText(statement) + "\n";
    const fs::path path = site / "update_check" / Vexa::rolloutStatementName(statement.version);
    // The signature first: a client that meets the new text with the old
    // signature refuses it and keeps the statement it saw before.
    const std::string signature = key.sign(text, Vexa::rolloutStatementText(statement));
    // Short-circuits: if the signature cannot be made or written, the text is never replaced.
    return !signature.empty() &&
           replaceChanged(path.string() + Vexa::kReleaseSignatureSuffix, signature) &&
           replaceChanged(path, text);
}

// Only the first line is parsed. A statement whose own version differs from the one in its file
// name is rejected.
bool readRolloutStatement(const fs::path& site, int version, Vexa::RolloutStatement& statement) {
    std::ifstream in(site / "update_check" / Vexa::rolloutStatementName(version), std::ios::binary);
    std::string line;
    return in && std::getline(in, line) && Vexa::parseRolloutStatement(line, statement) &&
           statement.version == version;
}

// Every published package folder by version (the site's own view).
std::map<int, std::string> packagesByVersion(const fs::path& site) {
    // Called with INT32_MAX for both limits: every package folder with a positive listed version,
    // one per version. The map is ordered by version, so rbegin is the newest.
    std::map<int, std::string> packages;
    for (OlderVersion& v : olderVersions(site, INT32_MAX, INT32_MAX))
        packages.emplace(v.version, v.folder.filename().string());
    return packages;
}

std::string answerValue(const fs::path& site, const std::string& key) {
    std::ifstream in(site / "update_check" / "update_info.php", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // The answer is written with CRLF line ends, so the CR is dropped before matching. A
        // missing file or key gives an empty string.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::string();
}

bool writeAnswer(const fs::path& site, int version, const std::string& baseUrl,
                 const std::string& package) {
    // The same four CRLF lines that publish writes, replaced through replaceChanged so the
    // modification time moves forward.
    const std::string answer = "TargetVersion=" + std::to_string(version) +
                               "\r\nBaseURL=" + baseUrl + "\r\nPackageDir=" + package +
                               "\r\nFileListURL=" + baseUrl + package + "/file.lst\r\n";
    return replaceChanged(site / "update_check" / "update_info.php", answer);
}

}  // namespace

// Loads the key, then resolves the version and refuses one that has no package folder. It rewrites
// that version's statement with a raised serial, then re-derives which release the answer should
// offer.
Result changeRollout(const std::string& siteDir, const std::string& signKey, int version,
                     RolloutChange change, int basisPoints) {
    Result result;
    const fs::path site(siteDir);
    const std::unique_ptr<Vexa::SigningKey> key = loadSecretKey(signKey, siteDir, result.error);
    if (!key) return result;
    const std::map<int, std::string> packages = packagesByVersion(site);
    // With no version given, the answered version is used. For a resume it is the newest halted
    // release instead, and if none is halted it stays the answered one.
    if (version < 0) {
        version = publishedVersion(siteDir);
        if (change == RolloutChange::Resume) {
            // The newest halted release, whatever the answer offers now.
            for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
                Vexa::RolloutStatement s;
                if (readRolloutStatement(site, it->first, s) && s.halted) {
                    version = it->first;
                    break;
                }
            }
        }
    }
    // Also catches -1 from a site with no answer.
    if (packages.count(version) == 0) {
        result.error = "version " + std::to_string(version) + " is not published in " + siteDir;
        return result;
    }
    Vexa::RolloutStatement statement;
    if (!readRolloutStatement(site, version, statement)) {
        // Published without a statement: the release's own schedule stands
        // until now, every installation after.
        statement = Vexa::RolloutStatement{};
        statement.version = version;
        statement.start = int64_t(std::time(nullptr));
        statement.steps = {{0, 10000}};
    }
    // The serial rises by one on every change, counting on from the 1 written at publish.
    ++statement.serial;
    switch (change) {
        case RolloutChange::Percent:
            // A new percentage restarts the schedule now as a single step at time 0 and lifts any
            // halt. Halt and resume keep the schedule and its start as they were.
            statement.start = int64_t(std::time(nullptr));
            statement.steps = {{0, basisPoints}};
            statement.halted = false;
            break;
        case RolloutChange::Halt:
            statement.halted = true;
            break;
        case RolloutChange::Resume:
            statement.halted = false;
            break;
    }
    if (!writeRolloutStatement(site, *key, statement)) {
        result.error = "cannot write the rollout statement of version " + std::to_string(version);
        return result;
    }
    // First installations follow the answer: it offers the newest release
    // that is not halted.
    const std::string baseUrl = answerValue(site, "BaseURL");
    int offer = -1;
    // Finds the newest release not halted. A release with no readable statement counts as not
    // halted.
    for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
        Vexa::RolloutStatement s;
        if (readRolloutStatement(site, it->first, s) && s.halted) continue;
        offer = it->first;
        break;
    }
    if (offer < 0) {
        result.note = "every published release is halted: the version answer is left as it is";
    } else if (offer != publishedVersion(siteDir) && !baseUrl.empty()) {
        if (!writeAnswer(site, offer, baseUrl, packages.at(offer))) {
            result.error = "cannot replace the version answer";
            return result;
        }
        result.note = "the version answer now offers version " + std::to_string(offer);
    }
    result.version = version;
    result.ok = true;
    return result;
}

bool listablePath(const std::string& relative) {
    // The list is line-based and comma-separated, so commas, CR and LF are refused along with
    // over-long or empty paths.
    if (relative.empty() || relative.size() > Vexa::kMaxItemPath) return false;
    if (relative.find_first_of(",\r\n") != std::string::npos) return false;
    for (unsigned char c : relative)
        if (c < 0x20 || c == 0x7F) return false;  // clients would only show them escaped
    // Names the clients refuse: their own files, or a line they cannot read.
    if (!Vexa::isSafeItemPath(relative)) return false;
    std::stringstream parts(relative);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // Catches "a//b" and a leading "/". getline yields no part after a trailing "/", so that
        // case does not show up here.
        if (part.empty()) return false;
        const char first = part.front(), last = part.back();
        // Refuses blanks at either end of any segment, as in "dir /x".
        if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return false;
    }
    return true;
}

int publishedVersion(const std::string& siteDir) {
    std::ifstream in(fs::path(siteDir) / "update_check" / "update_info.php");
    std::string line;
    while (std::getline(in, line)) {
        // atoi reads the digits after the 14-character key and stops at the CR. A missing file or
        // line gives -1.
        if (line.rfind("TargetVersion=", 0) == 0) return std::atoi(line.c_str() + 14);
    }
    return -1;
}

// Every check runs before anything is written. The site changes only once the release has been
// walked without error.
Result publish(const Options& o) {
    Result result;
    std::error_code ec;
    if (o.releaseDir.empty() || !fs::is_directory(o.releaseDir)) {
        result.error = "release folder not found: " + o.releaseDir;
        return result;
    }
    if (o.siteDir.empty()) {
        result.error = "no site folder given";
        return result;
    }
    // One plain name that does not start with '.', since olderVersions skips hidden folders and
    // staging uses a ".publish-" name.
    if (o.packageDir.empty() || !listablePath(o.packageDir) ||
        o.packageDir.find('/') != std::string::npos || o.packageDir[0] == '.') {
        result.error = "package folder must be one plain name: " + o.packageDir;
        return result;
    }
    if (o.baseUrl.rfind("https://", 0) != 0 && o.baseUrl.rfind("http://", 0) != 0) {
        result.error = "base URL must start with https:// (or http://): " + o.baseUrl;
        return result;
    }
    // Clients checking over https refuse a plain http package anyway.
    if (o.baseUrl.rfind("http://", 0) == 0 && !o.allowPlainHttp) {
        result.error =
            "the base URL is plain http: " + o.baseUrl +
            " (clients would fetch the package unprotected; --allow-plain-http if meant)";
        return result;
    }
    if (o.validDays < 1) {
        result.error = "--valid-days must be at least 1";
        return result;
    }
    std::vector<Vexa::RolloutStep> rollout;
    if (!o.rollout.empty() && !Vexa::parseRolloutSchedule(o.rollout, rollout)) {
        result.error =
            "--rollout must be like 1%,5%@24h,25%@2d,100%@72h (times rising, shares "
            "never falling): " +
            o.rollout;
        return result;
    }
    if ((!o.rollout.empty() || o.critical) && o.signKey.empty()) {
        result.error = "--rollout and --critical need --sign-key: clients take them only signed";
        return result;
    }
    if (!o.mirrors.empty() && o.signKey.empty()) {
        result.error = "--mirror needs --sign-key: clients take mirrors only from a signed release";
        return result;
    }
    if (o.mirrors.size() > Vexa::kMaxMirrors) {
        result.error = "at most " + std::to_string(Vexa::kMaxMirrors) + " mirrors";
        return result;
    }
    for (const std::string& mirror : o.mirrors) {
        if (!Vexa::isMirrorBase(mirror)) {
            result.error =
                "a mirror must be an http(s) URL ending in \"/\", without blanks or "
                "\"|\": " +
                mirror;
            return result;
        }
        // Clients that asked over https take only https mirrors.
        if (mirror.rfind("http://", 0) == 0 && !o.allowPlainHttp) {
            result.error = "the mirror is plain http: " + mirror + " (--allow-plain-http if meant)";
            return result;
        }
    }
    std::unique_ptr<Vexa::SigningKey> key;
    if (!o.signKey.empty()) {
        key = loadSecretKey(o.signKey, o.siteDir, result.error);
        if (!key) return result;
    }
    if (o.versionText.find_first_of("\r\n") != std::string::npos) {
        result.error = "version text must be one line";
        return result;
    }
    const int current = publishedVersion(o.siteDir);
    // Example: with 7 published, 7 is refused without --force. A site with no answer (-1) accepts
    // any version.
    if (!o.force && current >= 0 && o.version <= current) {
        result.error = "version " + std::to_string(o.version) + " is not above the published " +
                       std::to_string(current) + " (use --force to publish it anyway)";
        return result;
    }
    const fs::path site(o.siteDir);
    const fs::path package = site / o.packageDir;
    if (fs::exists(package)) {
        result.error =
            "package folder exists already (each version needs its own): " + package.string();
        return result;
    }

    std::vector<Entry> entries;
    // The release is walked before staging exists, so an unlistable or unreadable file leaves the
    // site untouched.
    if (!collect(o.releaseDir, o.releaseDir, entries, result.error)) return result;

    // Everything is built aside and moved into place only when complete.
    fs::create_directories(site, ec);
    // Staging lives inside the site, so the final rename into the package folder stays on one
    // filesystem.
    const fs::path staging = site / (".publish-" + uniqueSuffix());
    // Removes staging and returns the result carrying the message. Every later failure before the
    // package move goes through it.
    const auto fail = [&](const std::string& message) {
        fs::remove_all(staging, ec);
        result.error = message;
        return result;
    };
    if (!fs::create_directory(staging, ec)) return fail("cannot write into " + site.string());

    // The header: version, version text, then the column names. Each item adds one line,
    // "<DIR>,0,path" for a folder or "md5,size,path" for a file.
    std::string list = "version=" + std::to_string(o.version) + "\nversion_str=" + o.versionText +
                       "\nMD5,Size,Path\n";
    for (const Entry& e : entries) {
        const fs::path target = staging / e.relative;
        if (e.folder) {
            fs::create_directories(target, ec);
            list += "<DIR>,0," + e.relative + "\n";
            ++result.folders;
            continue;
        }
        const fs::path source = fs::path(o.releaseDir) / e.relative;
        if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec))
            return fail("cannot copy " + source.string() + ": " + ec.message());
        if (!matchesAny(o.plainOnly, e.relative)) {
            const fs::path packed = target.string() + ".gz";
            if (!Vexa::gzipFile(source.string(), packed.string(), o.gzipLevel))
                return fail("cannot compress " + source.string());
            // Packed even where that does not shrink the file: nothing in the
            // list tells a client that a file is plain only, so it would ask
            // for the .gz first and pay a round trip for the 404.
        }
        list += e.digest + "," + std::to_string(e.size) + "," + e.relative + "\n";
        ++result.files;
    }
    if (!writeWithPacked(staging / "file.lst", list, o.gzipLevel))
        return fail("cannot write the file list");

    fs::path picturesStaging;
    if (!o.picturesDir.empty()) {
        if (!fs::is_directory(o.picturesDir))
            return fail("pictures folder not found: " + o.picturesDir);
        // Pictures are staged in ".SJSM" inside staging and moved out to site/SJSM before staging
        // becomes the package.
        picturesStaging = staging / ".SJSM";
        fs::create_directories(picturesStaging, ec);
        for (const auto& f : fs::directory_iterator(o.picturesDir, ec)) {
            if (!f.is_regular_file()) continue;
            if (!fs::copy_file(f.path(), picturesStaging / f.path().filename(),
                               fs::copy_options::overwrite_existing, ec))
                return fail("cannot copy picture " + f.path().string());
        }
    }
    if (key) {
        // The index names every file and the pictures the site will hold
        // once this version is visible: the new ones and those kept.
        Vexa::ReleaseIndex index;
        index.version = o.version;
        for (const Entry& e : entries)
            if (!e.folder) index.files[e.relative] = {e.sha256, e.size};
        // The site's current pictures come first and the staged ones second, so a new picture with
        // the same name replaces the old entry.
        for (const fs::path& folder : {site / "SJSM", picturesStaging}) {
            if (folder.empty() || !fs::is_directory(folder)) continue;
            for (const auto& f : fs::directory_iterator(folder, ec)) {
                if (!f.is_regular_file()) continue;
                Vexa::IndexedBytes bytes;
                bytes.size = int64_t(f.file_size(ec));
                if (!Vexa::sha256OfFile(f.path().string(), bytes.sha256))
                    return fail("cannot read picture " + f.path().string());
                index.pictures[f.path().filename().string()] = bytes;
            }
        }
        const std::string indexText = Vexa::releaseIndexText(index);
        // o.now, when set, fixes the signing time; otherwise the current time is used.
        const int64_t now = o.now ? o.now : int64_t(std::time(nullptr));
        Vexa::ReleaseStatement statement;
        statement.indexSha256 = Vexa::sha256Hex(indexText);
        statement.rollout = rollout;
        statement.critical = o.critical;
        statement.mirrors = o.mirrors;
        const std::string signature =
            signRelease(*key, list, o.version, now, o.validDays, statement);
        if (!writeWithPacked(staging / ("file.lst" + std::string(Vexa::kReleaseIndexSuffix)),
                             indexText, o.gzipLevel) ||
            signature.empty() ||
            !writeWhole(staging / ("file.lst" + std::string(Vexa::kReleaseSignatureSuffix)),
                        signature))
            return fail("cannot sign the file list");
        // Patches come from at most o.deltas older versions, newest first. A failure for any one
        // of them aborts the whole publish.
        for (const OlderVersion& older : olderVersions(site, o.version, o.deltas))
            if (!publishPatches(older, entries, o, staging, list, *key, result))
                return fail("cannot write the patches from version " +
                            std::to_string(older.version));
    } else if (o.deltas > 0 && !olderVersions(site, o.version, 1).empty()) {
        result.note = "no patches: clients use them only from a signed release (--sign-key)";
    }
    const std::string answer = "TargetVersion=" + std::to_string(o.version) +
                               "\r\nBaseURL=" + o.baseUrl + "\r\nPackageDir=" + o.packageDir +
                               "\r\nFileListURL=" + o.baseUrl + o.packageDir + "/file.lst\r\n";
    fs::create_directories(site / "update_check", ec);
    // The rollout statement goes straight into update_check before the package is visible. It
    // starts at serial 1 and defaults to everyone at once, 10000 basis points from the start.
    if (key) {
        // The rollout as published; changed later with changeRollout.
        Vexa::RolloutStatement statement;
        statement.version = o.version;
        statement.serial = 1;
        statement.start = o.now ? o.now : int64_t(std::time(nullptr));
        statement.steps = rollout.empty() ? std::vector<Vexa::RolloutStep>{{0, 10000}} : rollout;
        if (!writeRolloutStatement(site, *key, statement))
            return fail("cannot write the rollout statement");
    }
    // The new answer is written to a hidden file in the same folder, so the rename below replaces
    // it atomically.
    const fs::path answerTemp = site / "update_check" / (".update_info-" + uniqueSuffix());
    if (!writeWhole(answerTemp, answer)) {
        fs::remove(answerTemp, ec);
        return fail("cannot write the version answer");
    }

    // From here on the new version becomes visible: package, pictures, answer.
    if (!picturesStaging.empty()) {
        const fs::path pictures = site / "SJSM";
        fs::create_directories(pictures, ec);
        for (const auto& f : fs::directory_iterator(picturesStaging, ec))
            fs::rename(f.path(), pictures / f.path().filename(), ec);
        fs::remove_all(picturesStaging, ec);
    }
    // This rename makes the package visible. On failure the temporary answer is removed and the
    // old answer still stands.
    fs::rename(staging, package, ec);
    if (ec) {
        fs::remove(answerTemp, ec);
        return fail("cannot move the package into place: " + ec.message());
    }
    const fs::path answerPath = site / "update_check" / "update_info.php";
    const int64_t answerBefore = modifiedSecond(answerPath);
    // The answer is replaced last, and newerThan moves its modification time past the old one. A
    // failure here returns an error, but the package stays in place, since staging has already
    // been moved.
    fs::rename(answerTemp, answerPath, ec);
    if (!ec && !newerThan(answerPath, answerBefore))
        ec = std::make_error_code(std::errc::operation_not_permitted);
    if (ec) {
        result.error = "cannot replace the version answer: " + ec.message();
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace VexaPublish
