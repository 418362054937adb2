#pragma once
// Patches between two versions of a file: a zstd frame compressed with the
// older file's bytes as its prefix (zstd's patch mode), so that what the
// new version shares with the old costs almost nothing.

#include <cstdint>
#include <string>

namespace Vexa {

// Patches are made and applied only for files up to this size: applying
// holds the new file's bytes in zstd's window, so memory stays below this
// plus the mapped older file.
inline constexpr int64_t kMaxPatchedFileBytes = int64_t(48) << 20;
// The largest window a patch may ask for (2^27 = 128 MiB): a frame that
// asks for more is refused before anything is allocated.
inline constexpr int kPatchWindowLogMax = 27;
// What applying holds besides the output's window: zstd's decoder state
// and input buffer (0.24 MiB measured with libzstd 1.5) and the output
// chunk (128 KiB), rounded up. Many small patches at once cost this each.
inline constexpr int64_t kPatchDecoderBytes = int64_t(512) << 10;

// False in a build without a zstd library (the Windows build: no libzstd
// for MinGW is packaged): the client asks for no patch index and fetches
// changed files whole.
bool patchesApplicable();

enum PatchResult : int {
    kPatchOk = 0,
    kPatchOpenSource = -1,    // the older file cannot be read
    kPatchOpenPatch = -2,     // the patch cannot be read
    kPatchCreateOutput = -3,  // the output cannot be created
    kPatchDamaged = -4,       // not a zstd frame, damaged, or a checksum mismatch
    kPatchTooLarge = -5,      // the output would exceed the expected size: stopped
    kPatchTooShort = -6,      // the frame ended before the expected size
    kPatchShortWrite = -7,    // the output could not be written (a full disk)
};

// Applies patchPath to sourcePath into outputPath (created or truncated),
// which must come out exactly expectedSize bytes long. The source is
// mapped, not read into memory; output is written as it is produced and
// stopped at once past expectedSize. On failure the output is left as
// written; the caller discards it.
int applyZstdPatch(const std::string& sourcePath, const std::string& patchPath,
                   const std::string& outputPath, int64_t expectedSize);

// Makes the patch from sourcePath to targetPath (for the publisher): zstd
// at level, long-distance matching, a window that spans both files. False
// when a file cannot be read or is over kMaxPatchedFileBytes, or the patch
// cannot be written (a failed output is removed).
bool makeZstdPatch(const std::string& sourcePath, const std::string& targetPath,
                   const std::string& patchPath, int level = 19);

}  // namespace Vexa
