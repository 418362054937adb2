#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The most bytes any real gzip of `size` bytes takes: deflate's worst case
// stores the data in 64 KiB blocks of 5 bytes' overhead; 1/1024 and 64 KiB
// for the header (a name, an extra field) and the trailer leave room.
inline int64_t gzipSizeBound(int64_t size) {
    return size + size / 1024 + int64_t(64) * 1024;
}

// One gzip member unpacked into memory as its bytes arrive, no further than
// maxOutput bytes: memory stays bounded whatever the input inflates to.
// Input that is not gzip (other first two bytes) is taken as it is, as
// gunzipFile copies it.
class GunzipStream {
public:
    explicit GunzipStream(size_t maxOutput);
    ~GunzipStream();
    GunzipStream(const GunzipStream&) = delete;
    GunzipStream& operator=(const GunzipStream&) = delete;

    // Appends what `data` unpacks to. False, now and for every later call,
    // when the gzip is damaged, goes on past its member's end, or the
    // output would exceed maxOutput.
    [[nodiscard]] bool feed(const char* data, size_t size, std::string& out);
    // At the input's end: appends what is still held back; true when the
    // gzip member ended with its check matched (or the input was no gzip
    // and fits).
    [[nodiscard]] bool finish(std::string& out);

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace Vexa

namespace Vexa {

// Compresses a file into gzip form (for the publisher). True when the whole
// file was written and closed; a failed output is removed.
bool gzipFile(const std::string& inputPath, const std::string& gzipPath, int level = 9);

}  // namespace Vexa
