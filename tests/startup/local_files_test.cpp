/*
 * Checks the local-file helpers against real files in a per-process temporary folder. Each test
 * writes its input bytes with write, calls the helper on that path, and, where the helper writes a
 * file, reads the raw bytes back with read. Exact contents are compared, including CR CR LF line
 * endings. Cases cover missing files, files that are already there, and paths that cannot be
 * written, as well as the valid inputs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/network.h"
#include "startup/product.h"
#include "startup/local_files.h"

namespace fs = std::filesystem;
using namespace Vexa;

namespace {

class LocalFilesTest : public ::testing::Test {
protected:
    // The folder is named with the process id and cleared before use, so leftovers from an earlier
    // run cannot change a result.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vexa-localfiles-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode keeps CR, NUL and high bytes exactly as given. The path is returned so it can go
    // straight to the reader under test.
    std::string write(const char* name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }
    // Reads the whole file as raw bytes so that line endings such as CR CR LF are compared
    // exactly.
    std::string read(const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
};

}  // namespace

TEST_F(LocalFilesTest, UserNameFromCustomXml) {
    struct Case {
        const char* name;
        std::string xml;
        const char* user;
    } cases[] = {
        {"one user", "<Configs><CurLoginInUserName Username=\"alice\"/></Configs>", "alice"},
        {"second wins",
         "<Configs><CurLoginInUserName Username=\"a\"/><Other/>"
         "<CurLoginInUserName Username=\"b\"/></Configs>",
         "b"},
        {"without attributes skipped",
         "<Configs><CurLoginInUserName Username=\"a\"/><CurLoginInUserName/></Configs>", "a"},
        {"text only skipped",
         "<Configs><CurLoginInUserName "
         "Username=\"a\"/><CurLoginInUserName>x</CurLoginInUserName></Configs>",
         "a"},
        {"GBK bytes pass through",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><Configs><CurLoginInUserName "
         "Username=\"\xD5\xC5\"/></Configs>",
         "\xD5\xC5"},
        {"other case ignored", "<Configs><curlogininusername Username=\"a\"/></Configs>", ""},
        {"not well-formed", "<Configs><CurLoginInUserName Username=\"a\"></Configs>", ""},
        {"other root", "<Settings><CurLoginInUserName Username=\"a\"/></Settings>", ""},
        {"attribute but no Username", "<Configs><CurLoginInUserName Name=\"a\"/></Configs>", ""},
        {"nested, not a direct child",
         "<Configs><Group><CurLoginInUserName Username=\"a\"/></Group></Configs>", ""},
    };
    // Every case reuses the one name custom.xml, each write replacing the last.
    for (const Case& c : cases)
        EXPECT_EQ(readUserName(write("custom.xml", c.xml)), c.user) << c.name;
    // A missing file gives "" rather than an error.
    EXPECT_EQ(readUserName((dir / "missing.xml").string()), "");
}

TEST_F(LocalFilesTest, InstalledVersionFromFileList) {
    struct Case {
        const char* name;
        std::string text;
        int32_t version;
        const char* versionText;
    } cases[] = {
        {"both", "version=12\nversion_str=1.2 beta\nMD5,Size,Path\n", 12, "1.2 beta"},
        {"crlf", "version=7\r\nversion_str=0.7\r\n", 7, "0.7"},
        {"trailing letters", "version=12a\n", 12, ""},
        {"empty value", "version=\n", 0, ""},
        {"leading blanks", "version=  5\n", 5, ""},
        {"value with '='", "version_str=a=b\n", 0, ""},
        {"capital key", "Version=3\n", 0, ""},
        {"later wins", "version=1\nversion=2\n", 2, ""},
    };
    // Rows show the parsing rules by example: "12a" gives 12, so only the leading digits count.
    // "Version" with a capital letter is ignored, and a later line overrides an earlier one.
    for (const Case& c : cases) {
        InstalledVersionInfo info = readInstalledVersion(write("file.lst", c.text));
        EXPECT_EQ(info.version, c.version) << c.name;
        EXPECT_EQ(info.text, c.versionText) << c.name;
    }
    // A missing file gives version 0 and empty text.
    InstalledVersionInfo none = readInstalledVersion((dir / "missing.lst").string());
    EXPECT_EQ(none.version, 0);
    EXPECT_EQ(none.text, "");
}

TEST_F(LocalFilesTest, NeedInfoHasFiveLinesEndingCrCrLf) {
    RunContext context;
    context.userName = "bob";
    // A negative version is written as signed decimal, here "-3".
    context.installedVersion = -3;
    context.installedVersionText = "v";
    // Seeding 500 bytes first shows the writer truncates: the expected content is far shorter, so
    // any leftover x bytes would fail the comparison.
    write("needInfo.lst", std::string(500, 'x'));  // truncated, never appended
    ASSERT_TRUE(writeNeedInfo((dir / "needInfo.lst").string(), context));
    // Each of the five lines ends in CR CR LF. The last line is source=7 here, though nothing in
    // the context sets it.
    EXPECT_EQ(read("needInfo.lst"), "MAC=" + machineIdString() +
                                        "\r\r\nUserName=bob\r\r\nVersion=-3\r\r\n"
                                        "Version_Str=v\r\r\nsource=7\r\r\n");
    // A missing parent folder and /dev/full both give false. /dev/full opens but fails every
    // write, so the writer must check its writes and not only the open.
    EXPECT_FALSE(writeNeedInfo((dir / "no/such/needInfo.lst").string(), context));
    EXPECT_FALSE(writeNeedInfo("/dev/full", context));  // bytes that never reach the disk
}

TEST_F(LocalFilesTest, MachineIdIsTheFirstAdapterAddressInDecimal) {
    std::string expected;
    // Each address byte is appended in decimal, with no padding or separators. For example, bytes
    // 0x00, 0x26, 0xFF give "0" + "38" + "255" = "038255".
    for (uint8_t b : platform::firstAdapterHardwareAddress()) expected += std::to_string(b);
    if (expected.empty()) {
        // No adapter: the Unix time, changing from run to run.
        EXPECT_NEAR(std::stod(machineIdString()), double(time(nullptr)), 5.0);
    } else {
        EXPECT_EQ(machineIdString(), expected);
    }
    // needInfoText builds the same five lines from explicit values, so the layout is checked
    // without depending on this machine's adapter.
    EXPECT_EQ(needInfoText("0026255", "", 0, ""),
              "MAC=0026255\r\r\nUserName=\r\r\nVersion=0\r\r\nVersion_Str=\r\r\nsource=7\r\r\n");
}

TEST_F(LocalFilesTest, LoginSourceHoldsTheChannel) {
    // Seeding longer text shows the file is replaced and not overwritten in place: only "7"
    // remains.
    write("LoginSource.txt", "old longer content");
    ASSERT_TRUE(writeLoginSource(dir.string()));
    EXPECT_EQ(read("LoginSource.txt"), "7");
    // A missing folder is not created, and the call returns false.
    EXPECT_FALSE(writeLoginSource((dir / "missing").string()));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

#include <sys/stat.h>

// An emptied or damaged picture counts as missing, so it is fetched again.
TEST_F(LocalFilesTest, UsablePictureByContents) {
    // Each case names its file after itself; content holds either the bytes to write or one of the
    // three markers.
    const struct {
        const char* name;
        std::string content;  // "-" nothing, "/" a folder, "|" a FIFO
        bool usable;
    } cases[] = {
        {"missing", "-", false},
        {"empty", "", false},
        {"text", "<html>502 Bad Gateway</html>", false},
        {"folder", "/", false},
        {"fifo", "|", false},
        {"b", "B", false},
        {"bmp", "BM\x36\x10\x0e\0\0\0", true},
        {"gif87", "GIF87a\x02\0", true},
        {"gif89", "GIF89a\x02\0", true},
        {"gif-other", "GIF90a\x02\0", false},
        {"png", "\x89PNG\r\n\x1a\n", true},
        {"jpeg", "\xFF\xD8\xFF\xE0", true},
    };
    // A "-" case is never created, so its path stays missing.
    for (const auto& c : cases) {
        const std::string path = (dir / c.name).string();
        if (c.content == "/") {
            fs::create_directory(path);
        } else if (c.content == "|") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (c.content != "-") {
            write(c.name, c.content);
        }
        // Only the leading bytes decide. "B" alone is refused, and "GIF90a" is refused even though
        // it starts with "GIF". A folder or FIFO at the path is also unusable.
        EXPECT_EQ(isUsablePicture(path), c.usable) << c.name;
    }
}
