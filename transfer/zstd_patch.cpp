/*
 * Makes and applies zstd patches that use an older file as the dictionary prefix. applyZstdPatch
 * maps the source and the patch and binds the source as the decoder's prefix. It then streams
 * decoded chunks into a newly created output, checking the running size against expectedSize
 * before each write. makeZstdPatch reads both files whole and sets level, long-distance matching,
 * window and checksum on the compressor. It then compresses the target in one call against the
 * source prefix. The deleters below free contexts and close files on every early return.
 */
#include "transfer/zstd_patch.h"

#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace Vexa {

namespace {

struct DctxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FileClose {
    // Only failed outputs close here, and they are discarded anyway.
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
};

int windowLogFor(int64_t bytes) {
    int log = 10;  // zstd's smallest window
    while (log < kPatchWindowLogMax && (int64_t(1) << log) < bytes) ++log;
    return log;
}

bool readWhole(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened, or a read error (bad), is false. Reaching the end normally is
    // not an error.
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

bool patchesApplicable() {
    return true;
}

int applyZstdPatch(const std::string& sourcePath, const std::string& patchPath,
                   const std::string& outputPath, int64_t expectedSize) {
    const platform::MappedFile source(sourcePath);
    if (!source.ok()) return kPatchOpenSource;
    const platform::MappedFile patch(patchPath);
    if (!patch.ok()) return kPatchOpenPatch;
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return kPatchDamaged;
    // The window cap is set before anything is decoded, so an oversized frame fails as
    // kPatchDamaged. source is declared before dctx and so outlives the decoder that refers to it.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kPatchWindowLogMax)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), source.data(), source.size())))
        return kPatchDamaged;
    // Never through a link planted at the output's name.
    std::unique_ptr<std::FILE, FileClose> out(platform::createForWriting(outputPath));
    if (!out) return kPatchCreateOutput;

    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{patch.data(), patch.size(), 0};
    int64_t written = 0;
    size_t pending = 1;  // nonzero until a frame has ended
    while (in.pos < in.size) {
        ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
        pending = ZSTD_decompressStream(dctx.get(), &chunk, &in);
        if (ZSTD_isError(pending)) return kPatchDamaged;
        // Checked before writing, so no byte past expectedSize ever reaches the output.
        if (written + int64_t(chunk.pos) > expectedSize) return kPatchTooLarge;
        if (chunk.pos && std::fwrite(buffer.data(), 1, chunk.pos, out.get()) != chunk.pos)
            return kPatchShortWrite;
        written += int64_t(chunk.pos);
        // One frame only: a patch is made as one, and anything after it is
        // no part of the file.
        if (pending == 0) break;
        // No output and all input consumed: whatever the decoder still holds is drained by the
        // next loop.
        if (chunk.pos == 0 && in.pos == in.size) break;
    }
    // The decoder may hold output after the input ran out.
    while (pending != 0) {
        ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
        pending = ZSTD_decompressStream(dctx.get(), &chunk, &in);
        if (ZSTD_isError(pending)) return kPatchDamaged;
        // A frame that is still pending yet yields nothing is cut short and fails below.
        if (chunk.pos == 0) break;
        if (written + int64_t(chunk.pos) > expectedSize) return kPatchTooLarge;
        if (std::fwrite(buffer.data(), 1, chunk.pos, out.get()) != chunk.pos)
            return kPatchShortWrite;
        written += int64_t(chunk.pos);
    }
    // Bytes after the first frame, or a frame left incomplete, both count as damaged.
    if (pending != 0 || in.pos != in.size) return kPatchDamaged;
    if (written != expectedSize) return kPatchTooShort;
    // The handle is released first so the deleter cannot close it a second time. A failing fclose
    // may mean buffered bytes never reached the disk.
    if (std::fclose(out.release()) != 0) return kPatchShortWrite;
    return kPatchOk;
}

bool makeZstdPatch(const std::string& sourcePath, const std::string& targetPath,
                   const std::string& patchPath, int level) {
    std::string source, target;
    if (!readWhole(sourcePath, source) || !readWhole(targetPath, target)) return false;
    if (int64_t(source.size()) > kMaxPatchedFileBytes ||
        int64_t(target.size()) > kMaxPatchedFileBytes)
        return false;
    std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return false;
    // The window is sized for source plus target because the prefix occupies the window ahead of
    // the target.
    const int64_t span = int64_t(source.size() + target.size());
    const auto set = [&](ZSTD_cParameter p, int v) {
        return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), p, v));
    };
    if (!set(ZSTD_c_compressionLevel, level) || !set(ZSTD_c_enableLongDistanceMatching, 1) ||
        !set(ZSTD_c_windowLog, windowLogFor(span)) || !set(ZSTD_c_checksumFlag, 1) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), source.data(), source.size())))
        return false;
    // compressBound gives the worst-case size, so one compress2 call always has room.
    std::string patch(ZSTD_compressBound(target.size()), '\0');
    const size_t size =
        ZSTD_compress2(cctx.get(), patch.data(), patch.size(), target.data(), target.size());
    if (ZSTD_isError(size)) return false;
    std::unique_ptr<std::FILE, FileClose> out(std::fopen(patchPath.c_str(), "wb"));
    const bool ok = out && std::fwrite(patch.data(), 1, size, out.get()) == size &&
                    std::fclose(out.release()) == 0;
    // A partly written patch is removed so no truncated file remains.
    if (!ok) (void)std::remove(patchPath.c_str());
    return ok;
}

}  // namespace Vexa
