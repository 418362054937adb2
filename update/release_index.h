#pragma once
// The release's SHA-256 index: every file of the list and every picture of
// the site, with its size and SHA-256, published beside the list as
// "file.lst.sha256". The release statement names the index's own SHA-256,
// so the index is as trustworthy as the signed list without a signature of
// its own; the list keeps its MD5 column for builds that read only the list.
//
//   vexa-index version=N
//   file <sha256> <size> <path as listed>
//   picture <sha256> <size> <name>

#include <cstdint>
#include <map>
#include <string>

#include "transfer/gzip_rebuild.h"

namespace Vexa {

inline constexpr const char* kReleaseIndexSuffix = ".sha256";
// A line per file of about a hundred bytes: as large as a list may be.
inline constexpr size_t kMaxReleaseIndexBytes = size_t(64) << 20;

struct IndexedBytes {
    std::string sha256;  // 64 lower-case hex digits
    int64_t size = 0;
};

struct ReleaseIndex {
    int32_t version = 0;
    std::map<std::string, IndexedBytes> files;
    std::map<std::string, IndexedBytes> pictures;
};

// Patches from an older version S, published inside the new version's
// package folder under kPatchFolderName (a name no list may use):
//   from-S.txt          the index, signed beside it (from-S.txt.minisig) by
//                       the key that signs the release, its trusted comment
//                       patchStatementText(S, N, the new list's SHA-256)
//   from-S/<path>.zst   the patch of each listed file that changed
//
//   vexa-patches from=S to=N
//   patch <new file's sha256> <old file's md5> <patch size> <path as listed>
//   patch <sha256> <md5> <size> gunzip=<old size>,<new size>,<mtime>,<xfl>,<os> <path>
// The second form patches a gzip file's decompressed contents: the client
// decompresses the installed file (no more than the old size), applies the
// patch and compresses the result again (transfer/gzip_rebuild.h) with
// those header fields. Older clients read "gunzip=..., <path>" as a path
// no list can hold (lists carry no comma) and fetch that file whole.
// The slim form beside it, from-S.idx (signed the same way), leaves out
// the new file's SHA-256, which the release's SHA-256 index already gives:
//   vexa-patches-slim from=S to=N
//   patch <old file's md5> <patch size> [gunzip=...] <path as listed>
// Clients that read the slim form ask for it packed (from-S.idx.gz); the
// full one stays for clients that know only it.
enum class PatchIndexForm { Full, Slim };

struct FilePatch {
    std::string targetSha256;  // empty as the slim form is read
    std::string sourceMd5;     // 32 lower-case hex digits, as the local check finds it
    int64_t size = 0;
    bool ofContents = false;  // the second form: the fields below apply
    int64_t sourceContentBytes = 0;
    int64_t targetContentBytes = 0;
    GzipHeader gzip{};
};

struct PatchIndex {
    int32_t from = 0;
    int32_t to = 0;
    std::map<std::string, FilePatch> files;
};

std::string patchIndexText(const PatchIndex& index, PatchIndexForm form = PatchIndexForm::Full);
// False for anything but the format above in the given form.
bool parsePatchIndex(const std::string& text, PatchIndex& index,
                     PatchIndexForm form = PatchIndexForm::Full);
std::string patchStatementText(int32_t from, int32_t to, const std::string& listSha256);
// Relative to the package folder.
std::string patchIndexPath(int32_t from, PatchIndexForm form = PatchIndexForm::Full);
std::string patchFilePath(int32_t from, const std::string& listedPath);

std::string releaseIndexText(const ReleaseIndex& index);
// False for anything but the format above (duplicate names included).
bool parseReleaseIndex(const std::string& text, ReleaseIndex& index);

// SHA-256 of a whole file as lower-case hex; false when it cannot be read.
bool sha256OfFile(const std::string& path, std::string& digest);

}  // namespace Vexa
