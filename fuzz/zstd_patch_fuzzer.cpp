// A downloaded patch applied to an installed file.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "transfer/zstd_patch.h"

namespace {
// The installed file the seeds' patches were made from.
std::string installedFile() {
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7) % 251);
    return bytes;
}
constexpr int64_t kListedSize = 8192;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string source = [] {
        const std::string bytes = installedFile();
        return Vexa::fuzz::writeScratchFile(
            "installed", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }();
    const std::string patch = Vexa::fuzz::writeScratchFile("in.zst", data, size);
    const std::string output = Vexa::fuzz::scratchDir() + "/out";
    const int result = Vexa::applyZstdPatch(source, patch, output, kListedSize);
    FUZZ_CHECK(result == Vexa::kPatchOk || result == Vexa::kPatchDamaged ||
               result == Vexa::kPatchTooLarge || result == Vexa::kPatchTooShort);
    // Never more than the listed size, and exactly it on success.
    const std::string written = Vexa::fuzz::readWholeFile(output);
    FUZZ_CHECK(int64_t(written.size()) <= kListedSize);
    FUZZ_CHECK(result != Vexa::kPatchOk || int64_t(written.size()) == kListedSize);
    return 0;
}
