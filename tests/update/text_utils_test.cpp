/*
 * Tests the text helpers and the key-line parser behind the version answer. Each test feeds fixed
 * inputs, including empty and null ones, and compares exact outputs.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "transfer/text_utils.h"
#include "update/updater.h"

using namespace Vexa;

TEST(TextUtils, MatchPrefixIsCaseSensitive) {
    const char* text = "BaseURL=x";
    // On a match the result points just past the prefix. Otherwise the third argument comes back:
    // null here, and text when the prefix is longer than the text.
    EXPECT_STREQ(matchPrefix("BaseURL=", text, nullptr), "x");
    EXPECT_EQ(matchPrefix("baseurl=", text, nullptr), nullptr);
    EXPECT_EQ(matchPrefix("BaseURL=xy", text, text), text);
    EXPECT_STREQ(matchPrefix("", text, nullptr), text);
}

TEST(TextUtils, Trimming) {
    const std::pair<const char*, const char*> spaces[] = {
        {"  a b  ", "a b"}, {"x \r", "x "},  // blanks go before the CR
        {"\r\n v", "\n v"}, {"v\r\n", "v"}, {"   ", ""}, {"", ""},
    };
    for (auto [in, out] : spaces) {
        std::string s = in;
        EXPECT_EQ(trimSpaces(s), out) << '"' << in << '"';
        // 32 bytes hold every input, since the longest is seven characters.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s", in);
        EXPECT_STREQ(trimSpaces(buffer), out);
    }
    char tabs[] = "\t\tx\ty\t";
    // Only the outer tabs go, and the inner tab is kept. A null pointer comes back as null.
    EXPECT_STREQ(trimChar('\t', tabs), "x\ty");
    EXPECT_EQ(trimChar('x', static_cast<char*>(nullptr)), nullptr);
}

TEST(TextUtils, UrlEncode) {
    // A space becomes +, and the unreserved characters stay as they are. Every other byte,
    // including those above 0x7F, becomes % with two uppercase hex digits.
    EXPECT_EQ(urlEncode("a b/c"), "a+b%2Fc");
    EXPECT_EQ(urlEncode("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(urlEncode("\xB2\xE2&=?%+"), "%B2%E2%26%3D%3F%25%2B");
    EXPECT_EQ(urlEncode(""), "");
}

TEST(TextUtils, SplitString) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,c", {"a", "", "c"}},
        {"a,b,", {"a", "b", ""}},
        {",", {"", ""}},
        {"", {""}},
        {"abc", {"abc"}},
    };
    for (const Case& c : cases) {
        // The vector starts with "kept" to show that pieces are appended and that the count is
        // only of those added. The empty text gives one empty piece.
        std::vector<std::string> pieces{"kept"};
        EXPECT_EQ(splitString(c.text, ",", pieces), int(c.pieces.size())) << c.text;
        pieces.erase(pieces.begin());
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
    std::vector<std::string> none;
    // A null text adds nothing and returns 0.
    EXPECT_EQ(splitString(nullptr, ",", none), 0);
    EXPECT_TRUE(none.empty());
}

TEST(VersionAnswer, ParsedByKeyLines) {
    struct Case {
        const char* name;
        std::string answer;
        int count;
        int32_t target;
        const char* base;
        const char* pkg;
        const char* list;
    } cases[] = {
        {"crlf answer",
         "TargetVersion=12\r\nBaseURL=base\r\nPackageDir=pkg12\r\nFileListURL=list\r\n", 4, 12,
         "base", "pkg12", "list"},
        {"no target", "BaseURL=b\n", 1, -5, "b", "-", "-"},
        {"leading blank and other case", " TargetVersion=3\ntargetversion=4\n", 0, -5, "-", "-",
         "-"},
        {"letters are no number", "TargetVersion=abc\n", 0, -5, "-", "-", "-"},
        {"blanks around the number", "TargetVersion= 7 \n", 1, 7, "-", "-", "-"},
        {"blank kept before CR", "BaseURL=b \r\n", 1, -5, "b ", "-", "-"},
        {"empty value counts", "PackageDir=\n", 1, -5, "-", "", "-"},
        {"later line wins", "BaseURL=1\nBaseURL=2", 2, -5, "2", "-", "-"},
        {"long line ends reading", "BaseURL=a\n" + std::string(999, 'x') + "\nPackageDir=p\n", 1,
         -5, "a", "-", "-"},
        {"998 characters still read", "BaseURL=" + std::string(990, 'y') + "\nPackageDir=p\n", 2,
         -5, nullptr, "p", "-"},
        {"error page", "<html><body>502 Bad Gateway</body></html>", 0, -5, "-", "-", "-"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.answer);
        int32_t target = -5;
        std::string base = "-", pkg = "-", list = "-";
        // The result counts recognised key lines. Keys are case-sensitive and must start the line,
        // and a non-number target is not counted.
        EXPECT_EQ(parseVersionInfo(in, target, base, pkg, list), c.count) << c.name;
        // Outputs start at -5 and "-" so that ones the answer leaves out are visible.
        EXPECT_EQ(target, c.target) << c.name;
        // The base is skipped when the case gives null, as in the 990-character base.
        if (c.base) {
            EXPECT_EQ(base, c.base) << c.name;
        }
        EXPECT_EQ(pkg, c.pkg) << c.name;
        EXPECT_EQ(list, c.list) << c.name;
    }
}
