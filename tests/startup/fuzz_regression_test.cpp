// Inputs the fuzzers turned up (fuzz/regressions/<target>/) and the cases
// around their fixes: each parser must return normally with a sensible
// result.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "startup/local_files.h"

namespace fs = std::filesystem;
using namespace Vexa;

namespace {

// Gives each test a folder under the temporary directory named with the process id, so separate
// test processes do not share it. SetUp first removes leftovers from an earlier run.
class CustomXmlRegressionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vexa-xml-regression-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Always writes the same custom.xml in binary mode, truncating it, so each call replaces the
    // previous case's document. The path returned is what readUserName reads.
    std::string write(const std::string& content) {
        const fs::path path = dir / "custom.xml";
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    fs::path dir;
};

// Reserves the full size before appending. For example, 100000 repeats of "<a>" reserve 300000
// bytes at once.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    out.reserve(piece.size() * size_t(times));
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST_F(CustomXmlRegressionTest, KeptFuzzInputsGiveNoUser) {
    const fs::path inputs = fs::path(VEXA_SOURCE_DIR) / "fuzz/regressions/custom_xml";
    // Counting the inputs makes an empty or misplaced folder fail the test, instead of letting it
    // pass with nothing checked.
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(inputs)) {
        EXPECT_EQ(readUserName(entry.path().string()), "") << entry.path();
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

// Elements nested far deeper than the stack can take (the reader recurses per
// level) give no user however the nesting is dressed up, and do not crash.
TEST_F(CustomXmlRegressionTest, DeepNestingIsRefusedInEveryDisguise) {
    // Each case wraps its 100000 levels in a valid declaration and root, with the user match
    // before them, so only the nesting can turn "u" into "".
    constexpr int kLevels = 100000;
    const std::string user = "<CurLoginInUserName Username=\"u\"/>";
    struct Case {
        const char* name;
        std::string open;
        std::string close;
    } cases[] = {
        {"plain", "<a>", "</a>"},
        {"closing tag inside an attribute", "<a x=\"</a>\" y='</a>'>", "</a>"},
        {"quotes inside names", "<a\"b c\"d=\"e\">", "</a>"},
        {"closing tag inside a comment", "<a><!-- </a> -->", "</a>"},
        {"closing tag inside CDATA", "<a><![CDATA[</a>]]>", "</a>"},
        {"closing tag inside a DOCTYPE subset", "<a><!DOCTYPE x [ [</a>] </a> ]>", "</a>"},
        {"closing tag inside a processing instruction", "<a><?pi </a> ?>", "</a>"},
        {"character data between levels", "<a>text &amp; more", "</a> tail"},
        {"never closed", "<a>", ""},
    };
    // The disguises put closing tags inside attributes, comments, CDATA, a DOCTYPE subset or an
    // instruction. A reader that counted those text tags as real closings would balance the levels
    // wrongly.
    for (const Case& c : cases) {
        const std::string xml = "<?xml version=\"1.0\"?>\n<Configs>" + user +
                                repeated(c.open, kLevels) + repeated(c.close, kLevels) +
                                "</Configs>";
        EXPECT_EQ(readUserName(write(xml)), "") << c.name;
    }
}

// What the nesting limit must not touch: ordinary depth and large flat files.
TEST_F(CustomXmlRegressionTest, OrdinaryDocumentsStillGiveTheirUser) {
    const std::string user = "<CurLoginInUserName Username=\"u\"/>";
    // 200 levels, each with an attribute and a comment, must stay within the nesting limit and
    // still give "u".
    const std::string nested = "<Configs>" + user + repeated("<g k=\"v\"><!-- c -->", 200) +
                               repeated("</g>", 200) + "</Configs>";
    EXPECT_EQ(readUserName(write(nested)), "u");
    const std::string flat =
        "<Configs>" + repeated("<Item a=\"1\"><x/></Item>", 100000) + user + "</Configs>";
    EXPECT_EQ(readUserName(write(flat)), "u");
    // A leading UTF-8 byte order mark must not stop the root from being found.
    const std::string bom = "\xEF\xBB\xBF<Configs>" + user + "</Configs>";
    EXPECT_EQ(readUserName(write(bom)), "u");
}
