// "custom.xml", written by the installed application: the logged-in user.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "startup/local_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Vexa::fuzz::writeScratchFile("custom.xml", data, size);
    // Any text or an empty one; what matters is that it returns at all.
    const std::string user = Vexa::readUserName(path);
    FUZZ_CHECK(user.size() <= size);
    return 0;
}
