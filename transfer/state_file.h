#pragma once
// The state record's fixed texts and the line and prefix rules shared by the
// record reader and the response-header parser. Internal to transfer/.

#include <cstddef>
#include <streambuf>
#include <string>

namespace Vexa::transfer_internal {

inline constexpr const char* kStateFileSuffix = ".download_cfg";
inline constexpr const char* kStateFileHeader = "My Resumable Download CFG File";

// Longest line the readers take; a longer line ends the reading.
inline constexpr std::size_t kMaxLineLength = 1022;

enum class LineRead {
    Line,     // a whole line (a last line without LF counts)
    TooLong,  // more than kMaxLineLength bytes: line holds the first ones; stop reading
    End,      // nothing left
};

// Reads the next line up to LF (consumed, not stored; a CR stays in line).
LineRead readLine(std::streambuf& in, std::string& line);

// When line begins with prefix (byte-wise, case-sensitive): true, with the
// rest after the prefix in rest.
bool matchPrefix(const std::string& line, const char* prefix, std::string& rest);

// Strips blanks from both ends, then LF, then CR.
void trimSpaces(std::string& text);

}  // namespace Vexa::transfer_internal
