#pragma once
// A gzip file rebuilt from its contents: patches of a .gz are made between
// the decompressed old and new contents, and the client compresses the
// patched contents again. That is only sound where compressing reproduces
// the published file byte for byte, so both the publisher's test and the
// client's rebuild go through rebuildGzipFile: zlib's raw deflate at fixed
// settings (level 9, default strategy, 32 KiB window, memLevel 8) and a
// header written here, never zlib's own (its OS byte differs by platform).

#include <cstdint>
#include <string>

namespace Vexa {

// The header fields of a gzip file a rebuild can reproduce: one member, no
// name, comment, extra field or header CRC.
struct GzipHeader {
    uint32_t mtime = 0;
    int xfl = 0;  // extra flags byte
    int os = 0;   // operating system byte
};

enum GzipRebuildResult : int {
    kGzipRebuildOk = 0,
    kGzipRebuildOpenInput = -1,
    kGzipRebuildCreateOutput = -2,
    kGzipRebuildNotSimple = -3,   // not one plain gzip member (flags, more members, damage)
    kGzipRebuildTooLarge = -4,    // the contents exceed the bound: stopped
    kGzipRebuildShortWrite = -5,  // the output could not be written (a full disk)
};

// Decompresses gzipPath, which must be one member in the form above with
// nothing after it, into contentsPath (created or truncated), stopping as
// soon as the contents would exceed maxContents. Gives the header's fields.
// On failure the output is left as written; the caller discards it.
int inflateSimpleGzip(const std::string& gzipPath, const std::string& contentsPath,
                      int64_t maxContents, GzipHeader& header);

// Compresses contentsPath into outputPath (created or truncated) at the
// fixed settings, with the given header fields. Streams with small buffers.
int rebuildGzipFile(const std::string& contentsPath, const GzipHeader& header,
                    const std::string& outputPath);

// For the publisher: true when gzipPath is a simple gzip file whose
// rebuild from its contents (left in contentsPath) equals it byte for
// byte. scratchPath is used for the rebuilt copy and removed.
bool gzipRebuildsExactly(const std::string& gzipPath, const std::string& contentsPath,
                         const std::string& scratchPath, int64_t maxContents, GzipHeader& header);

}  // namespace Vexa
