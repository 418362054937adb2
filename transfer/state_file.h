#pragma once
// The state record's fixed texts and the line and prefix rules shared by the
// record reader and the response-header parser. Internal to transfer/.

#include <cstddef>
#include <streambuf>
#include <string>

#include "transfer/installation_files.h"
#include "transfer/line_reader.h"

namespace Vexa::transfer_internal {

inline constexpr const char* kStateFileHeader = "My Resumable Download CFG File";

// Longest line the readers take; a longer line ends the reading.
inline constexpr std::size_t kMaxLineLength = 1022;
// The record's seven lines can never be longer together.
inline constexpr std::size_t kMaxStateFileBytes = 8 * (kMaxLineLength + 1);

// A line of the record or of the response headers.
inline LineRead readLine(std::streambuf& in, std::string& line) {
    return Vexa::readLine(in, line, kMaxLineLength);
}

}  // namespace Vexa::transfer_internal
