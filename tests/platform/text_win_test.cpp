// GBK through code page 936 on Windows.
#include <gtest/gtest.h>

#include "platform/text.h"

namespace Vexa::platform {
namespace {

TEST(WindowsTextTest, GbkRoundTripsAndMarksWhatItCannotCarry) {
    struct Case {
        const char* utf8;
        const char* gbk;
    };
    const Case both[] = {
        {"", ""},
        {"plain ASCII", "plain ASCII"},
        {"\xE6\xAD\xA3\xE5\xB8\xB8", "\xD5\xFD\xB3\xA3"},                      // 正常
        {"C:\\\xE5\xAE\x89\xE8\xA3\x85\\VEXA", "C:\\\xB0\xB2\xD7\xB0\\VEXA"},  // C:\安装\VEXA
    };
    for (const Case& c : both) {
        EXPECT_EQ(toGbk(c.utf8), c.gbk) << c.utf8;
        EXPECT_EQ(gbkToUtf8(c.gbk), c.utf8) << c.utf8;
    }
    // What GBK lacks becomes '?'; an undecodable byte becomes U+FFFD alone.
    EXPECT_EQ(toGbk("a\xF0\x9F\x98\x80"
                    "b"),
              "a?b");  // an emoji
    EXPECT_EQ(gbkToUtf8("a\xFF"
                        "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(gbkToUtf8("\xD5"), "\xEF\xBF\xBD") << "a lead byte at the end";
    EXPECT_EQ(gbkToLocale("\xD5\xFD\xB3\xA3"), "\xE6\xAD\xA3\xE5\xB8\xB8");
}

}  // namespace
}  // namespace Vexa::platform
