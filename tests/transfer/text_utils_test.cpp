/*
 * Checks the transfer text helpers, each against small worked inputs: prefix matching that returns
 * the rest of the text or a fallback, trimming of blanks and carriage returns in both the
 * std::string and the char-buffer form, form-style URL encoding, and splitting that appends its
 * pieces to a vector and counts them.
 */
#include <gtest/gtest.h>

#include "transfer/text_utils.h"

using namespace Vexa;

TEST(TextUtils, MatchPrefixIsCaseSensitive) {
    const char* text = "BaseURL=x";
    // matchPrefix returns the text just past a matching prefix, and otherwise its third argument.
    // An empty prefix matches at once, and a prefix longer than the text returns the fallback.
    EXPECT_STREQ(matchPrefix("BaseURL=", text, nullptr), "x");
    EXPECT_EQ(matchPrefix("baseurl=", text, nullptr), nullptr);
    EXPECT_EQ(matchPrefix("BaseURL=xy", text, text), text);
    EXPECT_STREQ(matchPrefix("", text, nullptr), text);
}

TEST(TextUtils, Trimming) {
    // Each pair is run through the std::string form and a writable char copy. "x \r" loses its CR
    // but keeps the blank before it, and "\r\n v" loses only its leading CR.
    const std::pair<const char*, const char*> spaces[] = {
        {"  a b  ", "a b"}, {"x \r", "x "},  // blanks go before the CR
        {"\r\n v", "\n v"}, {"v\r\n", "v"}, {"   ", ""}, {"", ""},
    };
    for (auto [in, out] : spaces) {
        std::string s = in;
        EXPECT_EQ(trimSpaces(s), out) << '"' << in << '"';
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s", in);
        EXPECT_STREQ(trimSpaces(buffer), out);
    }
    // trimChar strips the given character from both ends only, so the inner tab stays; a null
    // pointer comes back null.
    char tabs[] = "\t\tx\ty\t";
    EXPECT_STREQ(trimChar('\t', tabs), "x\ty");
    EXPECT_EQ(trimChar('x', static_cast<char*>(nullptr)), nullptr);
}

TEST(TextUtils, UrlEncode) {
    // A space becomes '+', the letters, digits and -_.~ pass unchanged, and every other byte
    // becomes % with two uppercase hex digits.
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
        // The leading "kept" shows that splitString appends without clearing and returns only the
        // count it added. A trailing or lone separator gives an empty piece, and a null text gives
        // 0.
        std::vector<std::string> pieces{"kept"};
        EXPECT_EQ(splitString(c.text, ",", pieces), int(c.pieces.size())) << c.text;
        pieces.erase(pieces.begin());
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
    std::vector<std::string> none;
    EXPECT_EQ(splitString(nullptr, ",", none), 0);
    EXPECT_TRUE(none.empty());
}
