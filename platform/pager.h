#pragma once
// Long texts a screen at a time, as other terminal programs show them.

#include <string>

namespace Vexa::platform {

// The pager's command: $PAGER when set and not empty, else "less" when it
// is on the PATH; empty when there is none.
std::string pagerCommand();

// Runs `command` through /bin/sh with `text` (in the terminal's encoding)
// as its standard input and waits for it. False when it could not be run
// (not found, not executable), so that the caller shows the text itself.
bool runPager(const std::string& command, const std::string& text);

}  // namespace Vexa::platform
