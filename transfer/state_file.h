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

}  // namespace Vexa::transfer_internal
