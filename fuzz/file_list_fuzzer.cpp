// The file list of a version, read from a local file the way the start-up
// repair check reads it: parse, refuse paths that leave the installation,
// build every item's URL.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "update/file_list.h"
#include "update/updater.h"

namespace {
constexpr const char* kBaseUrl = "https://updates.example/base";
constexpr const char* kPackageDir = "pkg";
const std::string kPrefix = "https://updates.example/base/pkg/";

bool staysInside(const std::string& folder, const std::string& itemPath) {
    const std::filesystem::path local =
        std::filesystem::path(Vexa::itemLocalPath(folder, itemPath)).lexically_normal();
    const std::string text = local.string();
    return text.compare(0, folder.size(), folder) == 0 &&
           (text.size() == folder.size() || text[folder.size()] == '/');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<Vexa::FileItem> parsed;
    std::istringstream in(text);
    const int count = Vexa::parseItemList(in, parsed);
    FUZZ_CHECK(count == -1 ? parsed.empty() : count == int(parsed.size()));

    const std::string& folder = Vexa::fuzz::scratchDir();
    const std::string listPath = Vexa::fuzz::writeScratchFile("list.lst", data, size);
    Vexa::Updater updater;
    updater.setPath(folder.c_str(), kBaseUrl, kPackageDir, nullptr, folder.c_str());
    std::vector<Vexa::FileItem> items(1, Vexa::FileItem("kept", "kept", "kept", 1));
    const int result = updater.loadItemListFromURL(listPath, items);

    FUZZ_CHECK(result == 0 || result == 4);
    FUZZ_CHECK(items[0].url == "kept");  // items loaded earlier are left alone
    if (result != 0) {
        FUZZ_CHECK(items.size() == 1);
        return 0;
    }
    FUZZ_CHECK(items.size() == parsed.size() + 1);
    for (size_t i = 1; i < items.size(); ++i) {
        const Vexa::FileItem& item = items[i];
        FUZZ_CHECK(item.path == parsed[i - 1].path && item.md5 == parsed[i - 1].md5);
        FUZZ_CHECK(Vexa::isSafeItemPath(item.path));
        // An accepted path can name nothing outside the installation folder.
        FUZZ_CHECK(staysInside(folder, item.path));
        FUZZ_CHECK(item.url.compare(0, kPrefix.size(), kPrefix) == 0);
        FUZZ_CHECK(item.url.find_first_of(" \r\n\t\\?#") == std::string::npos);
    }
    return 0;
}
