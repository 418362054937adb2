#pragma once
// The terminal the console front end talks to: whether a standard stream is
// one, its width, writing text to it, how many columns a text takes, the
// user's language, and Ctrl+C.

#include <cstddef>
#include <string>

namespace Vexa::platform {

enum class StandardStream { Input, Output, Error };

// True when the stream is an interactive terminal (a console on Windows).
bool isTerminal(StandardStream stream);

// Columns of the terminal on standard error; 80 when unknown.
int terminalColumns();

// Writes text in the terminal's encoding (as gbkToLocale gives it) to
// standard output or error: on a Windows console as UTF-16, so that Chinese
// shows whatever the console's code page; elsewhere as the bytes.
void writeText(StandardStream stream, const std::string& text);

// The longest start of `text` (the terminal's encoding) that takes at most
// `columns` columns: wide characters (CJK) take two, combining marks none,
// each byte that does not decode one. Never cuts a character in two.
std::string fitTerminalColumns(const std::string& text, size_t columns);

// The user's language as a locale name ("zh_CN", "en_US", ...): the first
// of LC_ALL, LC_MESSAGES and LANG that is set; on Windows the user's
// interface language. Empty when none is known.
std::string userLanguageName();

// On Ctrl+C (SIGINT; the console's Ctrl+C and Ctrl+Break on Windows):
// writes `line` to standard error and ends the process with `status` at
// once. `line` must stay alive for the rest of the process.
void exitOnInterrupt(const std::string& line, int status);

}  // namespace Vexa::platform
