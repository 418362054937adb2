/*
 * Table-driven test of parseVersionInfo through the version_check header. Each answer is read from
 * a stream, the number of recognised key lines is compared, and outputs start at sentinels so
 * untouched ones show.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "update/version_check.h"

using namespace Vexa;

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
        // -5 and "-" reveal outputs the answer did not set.
        int32_t target = -5;
        std::string base = "-", pkg = "-", list = "-";
        EXPECT_EQ(parseVersionInfo(in, target, base, pkg, list), c.count) << c.name;
        EXPECT_EQ(target, c.target) << c.name;
        // A null base skips the check for the 990-character line.
        if (c.base) {
            EXPECT_EQ(base, c.base) << c.name;
        }
        EXPECT_EQ(pkg, c.pkg) << c.name;
        EXPECT_EQ(list, c.list) << c.name;
    }
}
