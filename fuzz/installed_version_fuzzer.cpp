// "file.lst" of the installation, read for its "version" and "version_str".

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "startup/local_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Vexa::fuzz::writeScratchFile("file.lst", data, size);
    const Vexa::InstalledVersionInfo info = Vexa::readInstalledVersion(path);
    // The version text is a single line and never longer than the file itself.
    FUZZ_CHECK(info.text.find('\n') == std::string::npos && info.text.size() < size + 1);
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Without the word "version" anywhere, no key can match, so version stays zero and text empty.
    if (text.find("version") == std::string::npos)
        FUZZ_CHECK(info.version == 0 && info.text.empty());
    return 0;
}
