#pragma once
// The one reader of text lines from outside (server answers, file lists,
// state records, key statements): every line is bounded, so no input can
// make a reader hold more than its limit.

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

namespace Vexa {

enum class LineRead {
    Line,     // a whole line (a last line without LF counts)
    TooLong,  // more than the limit: line holds the first bytes; stop reading
    End,      // nothing left
};

// Reads the next line up to LF (consumed, not stored; a CR stays in line)
// of at most maxLength bytes.
LineRead readLine(std::streambuf& in, std::string& line, std::size_t maxLength);
inline LineRead readLine(std::istream& in, std::string& line, std::size_t maxLength) {
    return in.rdbuf() ? readLine(*in.rdbuf(), line, maxLength) : LineRead::End;
}

}  // namespace Vexa
