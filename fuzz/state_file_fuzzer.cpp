// The transfer state record ("<target>.download_cfg") as a later run finds
// it: whatever it holds, reading must end in a usable record or a refusal,
// and a record that was accepted must read back the same once rewritten.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "transfer/resumable_download.h"
#include "transfer/error_codes.h"

namespace {
// Relative names, so that seeds can carry a matching "Path:" line.
constexpr const char* kTarget = "t";
constexpr const char* kStateFile = "t.download_cfg";
constexpr const char* kUrl = "https://updates.example/pkg/play.gif.gz";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::chdir(Vexa::fuzz::scratchDir().c_str()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Vexa::fuzz::writeScratchFile(kStateFile, data, size);
    int64_t length = 0, timestamp = 0, finished = 0;
    std::string etag;
    {
        Vexa::ResumableDownload first(kTarget, kUrl, true, nullptr);
        const int opened = first.openStateFile();
        FUZZ_CHECK(opened == Vexa::kTransferOk || opened == Vexa::kTransferStateMismatch);
        if (opened != Vexa::kTransferOk) {
            FUZZ_CHECK(!first.ownsStateFile);
            FUZZ_CHECK(Vexa::fuzz::readWholeFile(kStateFile) ==
                       std::string(reinterpret_cast<const char*>(data), size));
            return 0;
        }
        FUZZ_CHECK(first.ownsStateFile);
        // Keep the record on disk when the object ends.
        if (first.finished <= 0) first.finished = 1;
        FUZZ_CHECK(first.writeStateFile() == 0);
        length = first.length;
        timestamp = first.timestamp;
        finished = first.finished;
        etag = first.etag;
    }
    Vexa::ResumableDownload second(kTarget, kUrl, true, nullptr);
    FUZZ_CHECK(second.openStateFile() == Vexa::kTransferOk);
    FUZZ_CHECK(second.length == length);
    FUZZ_CHECK(second.timestamp == timestamp);
    FUZZ_CHECK(second.finished == finished);
    FUZZ_CHECK(second.etag == etag);
    std::remove(kStateFile);
    return 0;
}
