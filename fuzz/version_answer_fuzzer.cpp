// The update server's version answer ("TargetVersion=", "BaseURL=", ...).

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    // Each output starts as a sentinel, so the checks below can tell whether the parser wrote to
    // it.
    int32_t targetVersion = -7;
    std::string baseUrl = "base", packageDir = "dir", fileListUrl = "list";
    const int count = Vexa::parseVersionInfo(in, targetVersion, baseUrl, packageDir, fileListUrl);

    // One recognised key per line at most; values come from single lines.
    const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
    // count is the number of recognised keys; with one per line it cannot exceed the newline count
    // plus one.
    FUZZ_CHECK(count >= 0 && count <= lines);
    // Each value comes from one line and stays under 999 characters, whatever length that line
    // has.
    for (const std::string* value : {&baseUrl, &packageDir, &fileListUrl})
        FUZZ_CHECK(value->find('\n') == std::string::npos && value->size() < 999);
    // With nothing recognised, all four outputs must still hold their sentinels.
    if (count == 0) {
        FUZZ_CHECK(targetVersion == -7 && baseUrl == "base" && packageDir == "dir" &&
                   fileListUrl == "list");
    }
    return 0;
}
