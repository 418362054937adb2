/*
 * Reads one line by peeking with sgetc and consuming with sbumpc. A line cut off at the limit
 * therefore leaves the stream at its first byte that was not stored.
 */
#include "transfer/line_reader.h"

namespace Vexa {

LineRead readLine(std::streambuf& in, std::string& line, std::size_t maxLength) {
    using Traits = std::char_traits<char>;
    line.clear();
    if (Traits::eq_int_type(in.sgetc(), Traits::eof())) return LineRead::End;
    for (;;) {
        const auto c = in.sgetc();
        if (Traits::eq_int_type(c, Traits::eof())) return LineRead::Line;
        if (c == '\n') {
            in.sbumpc();
            return LineRead::Line;
        }
        // The LF test comes before the size test. With a limit of 3, "abc\n" is a whole Line,
        // while "abcd\n" gives "abc", TooLong and leaves 'd' unread.
        if (line.size() == maxLength) return LineRead::TooLong;
        line.push_back(Traits::to_char_type(c));
        in.sbumpc();
    }
}

}  // namespace Vexa
