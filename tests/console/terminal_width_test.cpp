// The progress bar's width on a terminal: counted in columns, so that CJK
// names (two columns a character) never push the line past the edge.

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "console/terminal.h"

using Vexa::console::Terminal;

namespace {

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TerminalWidth, FitColumns) {
    const struct Case {
        const char* name;
        std::string text;
        size_t columns;
        std::string fits;
    } cases[] = {
        {"ASCII", "abcdef", 4, "abcd"},
        {"CJK: two columns each", "数据/文件名.dat", 7, "数据/文"},
        {"a wide character is never split at the edge", "数据/文件名.dat", 6, "数据/"},
        {"the whole name", "数据/文件名.dat", 15, "数据/文件名.dat"},
        {"fullwidth punctuation", "进度：42%", 5, "进度"},
        {"combining marks take no column", "e\xCC\x81te", 1, "e\xCC\x81"},
        {"bytes that do not decode take one each", "\xFF\xFE-b", 3, "\xFF\xFE-"},
        {"no room", "abc", 0, ""},
    };
    // On a UTF-8 terminal, and in the plain C locale, where the console
    // writes UTF-8 as well.
    for (const char* locale : {"C.UTF-8", "C"}) {
        ASSERT_TRUE(std::setlocale(LC_CTYPE, locale)) << locale;
        for (const Case& c : cases)
            EXPECT_EQ(Terminal::fitColumns(c.text, c.columns), c.fits) << locale << ": " << c.name;
    }
    std::setlocale(LC_CTYPE, "C");
}

TEST(TerminalWidth, BarWithACjkNameStaysOnItsLine) {
    Terminal terminal(false, true);
    ::testing::internal::CaptureStderr();  // not a terminal: 80 columns, 79 used
    terminal.drawBar("[####] 42%  " + repeated("文", 100));
    const std::string out = ::testing::internal::GetCapturedStderr();
    // 12 columns before the name, then 33 characters of two: 78.
    EXPECT_EQ(out, "\r[####] 42%  " + repeated("文", 33) + "\x1b[K");
}

}  // namespace
