#pragma once
#include <string>

namespace Vexa {

// True for an existing folder.
bool isDirectory(const std::string& path);

// Creates a folder with its missing parents. A path of 0 or 1 characters
// fails; one trailing separator is ignored; a remaining path of 1 to 3
// characters (a drive or the root) succeeds only when it exists. True when
// the folder exists afterwards.
[[nodiscard]] bool makeDirectories(const std::string& path);

}  // namespace Vexa
