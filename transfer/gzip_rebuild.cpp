/*
 * Splits a gzip file that has one member and a bare ten-byte header into its header fields and its
 * decompressed contents, and writes a gzip file back from those two parts. inflateSimpleGzip reads
 * the header, inflates the raw deflate data while counting bytes and running a CRC, and accepts
 * only a trailer of exactly eight matching bytes. rebuildGzipFile writes the same header layout,
 * deflates at the fixed settings and appends its own CRC and size. gzipRebuildsExactly runs the
 * two in turn and compares the rebuilt copy with the original.
 */
#include "transfer/gzip_rebuild.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace Vexa {

namespace {

// The settings every rebuild uses; changing any of them changes the bytes.
constexpr int kRebuildLevel = 9;
constexpr int kRebuildWindowBits = 15;
constexpr int kRebuildMemLevel = 8;
// One 64 KiB size serves the file reads, the inflate and deflate buffers, and the byte comparison.
constexpr size_t kChunk = size_t(1) << 16;

// The fclose result is ignored here. Outputs that must be checked are closed through
// fclose(out.release()), so this deleter never runs for them.
struct FileClose {
    // Inputs only read, and failed outputs are discarded anyway.
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

struct InflateEnd {
    void operator()(z_stream* s) const { (void)inflateEnd(s); }
};
struct DeflateEnd {
    void operator()(z_stream* s) const { (void)deflateEnd(s); }
};

// Gzip stores multibyte fields least significant byte first: the bytes 01 02 03 04 give
// 0x04030201.
uint32_t littleEndian(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLittleEndian(unsigned char* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Both files are read in equal chunks. Different lengths show up as different read counts: 65536
// against 65537 bytes give reads of 0 and 1 in the second round, so the result is false.
bool sameBytes(const std::string& a, const std::string& b) {
    File fa(std::fopen(a.c_str(), "rb")), fb(std::fopen(b.c_str(), "rb"));
    if (!fa || !fb) return false;
    std::vector<char> ba(kChunk), bb(kChunk);
    for (;;) {
        const size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
        const size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
        if (na != nb || std::ferror(fa.get()) || std::ferror(fb.get())) return false;
        if (!std::equal(ba.begin(), ba.begin() + std::ptrdiff_t(na), bb.begin())) return false;
        // The counts matched and ferror was checked, so a short read is the end of both files.
        if (na < ba.size()) return true;
    }
}

}  // namespace

int inflateSimpleGzip(const std::string& gzipPath, const std::string& contentsPath,
                      int64_t maxContents, GzipHeader& header) {
    File in(std::fopen(gzipPath.c_str(), "rb"));
    if (!in) return kGzipRebuildOpenInput;
    unsigned char head[10];
    // CM 8 (deflate) and FLG 0: nothing but the fixed fields.
    if (std::fread(head, 1, sizeof head, in.get()) != sizeof head || head[0] != 0x1f ||
        head[1] != 0x8b || head[2] != 8 || head[3] != 0)
        return kGzipRebuildNotSimple;
    // The mtime is in bytes 4 to 7, xfl in byte 8 and os in byte 9; the rebuild writes them back
    // unchanged.
    header.mtime = littleEndian(head + 4);
    header.xfl = head[8];
    header.os = head[9];
    // Never through a link planted at the output's name.
    File out(platform::createForWriting(contentsPath));
    if (!out) return kGzipRebuildCreateOutput;

    z_stream stream{};
    // Negative window bits select raw deflate: zlib expects no header or trailer of its own, and
    // this code checks the gzip framing itself.
    if (inflateInit2(&stream, -kRebuildWindowBits) != Z_OK) return kGzipRebuildNotSimple;
    // The owner is made only after a successful init, so inflateEnd runs on an initialized stream
    // on every later return.
    const std::unique_ptr<z_stream, InflateEnd> owner(&stream);
    std::vector<unsigned char> input(kChunk), output(kChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    int64_t written = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Input is refilled only once inflate has used all of it; bytes left from the last read
        // stay queued.
        if (stream.avail_in == 0) {
            stream.avail_in = uInt(std::fread(input.data(), 1, input.size(), in.get()));
            stream.next_in = input.data();
            if (stream.avail_in == 0) return kGzipRebuildNotSimple;  // cut off
        }
        stream.next_out = output.data();
        stream.avail_out = uInt(output.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) return kGzipRebuildNotSimple;
        const size_t got = output.size() - stream.avail_out;
        // The bound is checked before the write, so the file never holds more than maxContents
        // bytes. With maxContents 100000 and 65536 bytes already written, a second full chunk
        // makes 131072, and it is refused unwritten.
        if (written + int64_t(got) > maxContents) return kGzipRebuildTooLarge;
        if (got && std::fwrite(output.data(), 1, got, out.get()) != got)
            return kGzipRebuildShortWrite;
        crc = crc32(crc, output.data(), uInt(got));
        written += int64_t(got);
    }
    // The trailer, then nothing: a second member or trailing bytes would
    // not come back from a rebuild.
    std::string rest(reinterpret_cast<const char*>(stream.next_in), stream.avail_in);
    // Reading stops at end of file or once more than eight bytes are held, which is already enough
    // to reject the file.
    for (size_t n;
         (n = std::fread(input.data(), 1, input.size(), in.get())) > 0 && rest.size() <= 8;)
        rest.append(reinterpret_cast<const char*>(input.data()), n);
    const auto* tail = reinterpret_cast<const unsigned char*>(rest.data());
    // The trailer is the CRC32 followed by the size modulo 2^32, so 5 GiB of contents must show 1
    // GiB.
    if (rest.size() != 8 || littleEndian(tail) != uint32_t(crc) ||
        littleEndian(tail + 4) != uint32_t(uint64_t(written)))
        return kGzipRebuildNotSimple;
    // release hands the file to fclose so it is not closed twice. A failing close may mean
    // buffered bytes never reached the disk.
    if (std::fclose(out.release()) != 0) return kGzipRebuildShortWrite;
    return kGzipRebuildOk;
}

int rebuildGzipFile(const std::string& contentsPath, const GzipHeader& header,
                    const std::string& outputPath) {
    File in(std::fopen(contentsPath.c_str(), "rb"));
    if (!in) return kGzipRebuildOpenInput;
    File out(platform::createForWriting(outputPath));
    if (!out) return kGzipRebuildCreateOutput;
    unsigned char head[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0};
    putLittleEndian(head + 4, header.mtime);
    head[8] = static_cast<unsigned char>(header.xfl);
    head[9] = static_cast<unsigned char>(header.os);
    if (std::fwrite(head, 1, sizeof head, out.get()) != sizeof head) return kGzipRebuildShortWrite;

    z_stream stream{};
    // These must be exactly the settings the published files were made with, or the compressed
    // bytes differ.
    if (deflateInit2(&stream, kRebuildLevel, Z_DEFLATED, -kRebuildWindowBits, kRebuildMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return kGzipRebuildCreateOutput;
    const std::unique_ptr<z_stream, DeflateEnd> owner(&stream);
    std::vector<unsigned char> input(kChunk), output(kChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        const size_t n = std::fread(input.data(), 1, input.size(), in.get());
        // A read error is reported as an input failure rather than treated as the end of the file.
        if (std::ferror(in.get())) return kGzipRebuildOpenInput;
        crc = crc32(crc, input.data(), uInt(n));
        size += n;
        // A short read ends the input. A file of 131072 bytes is read as 65536, 65536 and then 0,
        // and that last empty read still deflates with Z_FINISH.
        flush = n < input.size() ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.data();
        stream.avail_in = uInt(n);
        // A full output buffer may mean deflate has more to give, so the loop repeats until some
        // output space is left over.
        do {
            stream.next_out = output.data();
            stream.avail_out = uInt(output.size());
            if (deflate(&stream, flush) == Z_STREAM_ERROR) return kGzipRebuildCreateOutput;
            const size_t got = output.size() - stream.avail_out;
            if (got && std::fwrite(output.data(), 1, got, out.get()) != got)
                return kGzipRebuildShortWrite;
        } while (stream.avail_out == 0);
    }
    unsigned char tail[8];
    putLittleEndian(tail, uint32_t(crc));
    // Only the low 32 bits of the size are stored, as the gzip trailer allows.
    putLittleEndian(tail + 4, uint32_t(size));
    if (std::fwrite(tail, 1, sizeof tail, out.get()) != sizeof tail ||
        std::fclose(out.release()) != 0)
        return kGzipRebuildShortWrite;
    return kGzipRebuildOk;
}

bool gzipRebuildsExactly(const std::string& gzipPath, const std::string& contentsPath,
                         const std::string& scratchPath, int64_t maxContents, GzipHeader& header) {
    // Each step runs only when the one before it succeeded, and the header fields come from the
    // first step. contentsPath is left as written either way.
    const bool exact =
        inflateSimpleGzip(gzipPath, contentsPath, maxContents, header) == kGzipRebuildOk &&
        rebuildGzipFile(contentsPath, header, scratchPath) == kGzipRebuildOk &&
        sameBytes(gzipPath, scratchPath);
    (void)std::remove(scratchPath.c_str());  // may never have been made
    return exact;
}

}  // namespace Vexa
