// A downloaded ".gz" file unpacked into its target.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "transfer/gunzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = Vexa::fuzz::writeScratchFile("in.gz", data, size);
    const std::string output = Vexa::fuzz::scratchDir() + "/out";
    const int result = Vexa::gunzipFile(input, output);
    FUZZ_CHECK(result == Vexa::kGunzipOk || result == Vexa::kGunzipReadFailed ||
               result == Vexa::kGunzipCloseInput);
    // Data without the gzip magic is passed through unchanged.
    if (size < 2 || data[0] != 0x1f || data[1] != 0x8b) {
        FUZZ_CHECK(result == Vexa::kGunzipOk);
        FUZZ_CHECK(Vexa::fuzz::readWholeFile(output) ==
                   std::string(reinterpret_cast<const char*>(data), size));
    }
    return 0;
}
