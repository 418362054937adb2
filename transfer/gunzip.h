#pragma once
#include <cstdint>
#include <string>

namespace Vexa {

// Results of gunzipFile.
enum GunzipResult : int {
    kGunzipOk = 0,
    kGunzipReadFailed = -1,      // reading or decompressing failed
    kGunzipShortWrite = -2,      // fewer bytes written than unpacked
    kGunzipOpenInput = -101,     // the gzip file could not be opened
    kGunzipCreateOutput = -102,  // the output file could not be created
    kGunzipCloseOutput = -103,   // closing the output file failed
    kGunzipCloseInput = -104,    // closing the gzip file reported an error (e.g. cut off)
    kGunzipTooLarge = -105,      // the output would exceed maxOutput: unpacking stopped
};

// Unpacks gzipPath into outputPath (created or truncated) with one 16 KiB
// buffer. Input that is not gzip is copied unchanged; several members are
// unpacked one after the other. On failure the output is left as written;
// the caller discards it. Precedence: -105, then -103, then -104, then the
// copy result. With maxOutput >= 0 unpacking stops as soon as the output
// would exceed it (a bomb never fills the disk).
int gunzipFile(const std::string& gzipPath, const std::string& outputPath, int64_t maxOutput = -1);

}  // namespace Vexa

namespace Vexa {

// Compresses a file into gzip form (for the publisher). True when the whole
// file was written and closed; a failed output is removed.
bool gzipFile(const std::string& inputPath, const std::string& gzipPath, int level = 9);

}  // namespace Vexa
