#pragma once
// Starting a file the way the desktop shell does.

#include <string>

namespace Vexa::platform {

// Starts the program file `file` with `parameter` as its single argument
// (none when empty; blanks inside it do not split it) in
// `workingDirectory`, detached like spawnDetached. True when it started;
// false when the file is missing, not executable, or the folder cannot be
// entered. Only executable files are started: documents are not opened in
// another program. The reason of a failure goes into *error as an errno
// value, when given.
[[nodiscard]] bool shellExecute(const std::string& file, const std::string& parameter,
                                const std::string& workingDirectory, int* error = nullptr);

}  // namespace Vexa::platform
