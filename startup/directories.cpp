/*
 * Tests folders through the platform layer and creates a folder path by recursion, making each
 * missing parent before its own level.
 */
#include "startup/directories.h"

#include "platform/files.h"

namespace Vexa {

bool isDirectory(const std::string& path) {
    return platform::isDirectory(path);
}

bool makeDirectories(const std::string& pathIn) {
    if (pathIn.size() <= 1) return false;
    std::string path = pathIn;
    if (path.back() == platform::kPathSeparator) path.pop_back();
    if (path.size() <= 3) return isDirectory(path);
    if (isDirectory(path)) return true;
    const size_t slash = path.rfind(platform::kPathSeparator);
    // A path without a separator, or with only a leading one, has no parent to make and fails.
    if (slash == std::string::npos || slash == 0) return false;
    if (!makeDirectories(path.substr(0, slash))) return false;
    return platform::createDirectory(path);
}

}  // namespace Vexa
