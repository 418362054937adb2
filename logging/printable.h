#pragma once
// Texts from outside (file names from a list, answers from a server) on
// their way to a terminal or a log: control characters are shown, never
// obeyed, so a name cannot move the cursor, retitle a window or fake a
// log record.

#include <string>

namespace Vexa {

// Replaces every C0 control byte (below 0x20, and 0x7F) except those in
// `keep` with "\xNN", and every UTF-8 encoded C1 control (U+0080 to
// U+009F) with "\u00NN". Other bytes pass unchanged.
std::string escapeControls(const std::string& text, const char* keep = "");

}  // namespace Vexa
