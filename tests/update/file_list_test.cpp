/*
 * Tests the update file list end to end: parsing a list text into items, refusing unsafe item
 * paths, estimating download size against an installed list, building package URLs and local
 * paths, and loading a list over HTTPS through the updater. The pure tests call the parsing and
 * path helpers directly. The fixture tests start a test CA, a trust store that holds its
 * certificate and a scripted HTTPS server. Each of them queues replies before calling
 * loadItemListFromURL, then checks the returned code, the items and the copy saved under the
 * install's tmp folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_curl.h"
#include "tests/support/trust_store.h"
#include "update/download_estimate.h"
#include "update/file_list.h"
#include "update/release_index.h"
#include "update/updater.h"

using namespace Vexa;
using namespace vexa::test;

namespace {

// Lines before the version line are skipped, and the line after it is taken as the header. Only
// the three lines after the header become items, so the parse returns 3.
const char* const kSixLines =
    "header text\n"
    "version=7\n"
    "MD5,Size,Path\n"
    "0123456789abcdef0123456789abcdef,10,a.txt\n"
    "<DIR>,0,sub\n"
    "fedcba9876543210fedcba9876543210,20,sub/b.dll\n";

// The count is checked with EXPECT rather than ASSERT, so a wrong count is reported with the input
// text and the items are still returned for further checks.
std::vector<FileItem> parse(const std::string& text, int expected) {
    std::istringstream in(text);
    std::vector<FileItem> items;
    EXPECT_EQ(parseItemList(in, items), expected) << text;
    return items;
}

}  // namespace

TEST(FileList, ParsesTheThreePhases) {
    auto items = parse(kSixLines, 3);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(items[0].size, 10);
    EXPECT_EQ(items[0].path, "a.txt");
    EXPECT_EQ(items[1].md5, "<DIR>");
    EXPECT_EQ(items[1].path, "sub");
    EXPECT_EQ(items[2].path, "sub/b.dll");
    EXPECT_EQ(items[2].url, "");
}

// The cases show the parser's rules. The version prefix is case-sensitive and found after
// trimming. The line right after it is consumed as the header whatever it holds. Lines with a
// non-numeric size, fewer than three fields or no text are skipped. Signed sizes are accepted. -1
// means no version line, and -2 refuses the whole list.
TEST(FileList, LineRules) {
    struct Case {
        const char* name;
        std::string text;
        int count;
        std::vector<std::string> paths;
    } cases[] = {
        {"no version line", "MD5\nabc,1,x\n", -1, {}},
        {"capital V", "Version=1\nMD5\nabc,1,x\n", -1, {}},
        {"version line trimmed first", "  version=1\nMD5\nabc,1,x\n", 1, {"x"}},
        {"ends after version", "version=1", 0, {}},
        {"no header", "version=1\nabc,1,x\n", 0, {}},
        {"crlf lines", "version=1\r\nMD5,Size\r\nabc,1,x\r\n", 1, {"x"}},
        {"skipped lines", "version=1\nMD5\nabc,twelve,x\nabc,12\n\nabc,3,y\n", 1, {"y"}},
        {"negative and signed sizes", "version=1\nMD5\nd,-1,a\nd, +2x,b\n", 2, {"a", "b"}},
        // A list is taken whole or refused: a line it cannot read must not
        // silently end it, nor a NUL byte cut a path short.
        {"line over 998 characters refuses the list",
         "version=1\nMD5\nd,1,a\nd,1," + std::string(996, 'p') + "\nd,1,c\n",
         -2,
         {}},
        {"over-long last line without its end",
         "version=1\nMD5\nd,1,a\nd,1," + std::string(1200, 'p'),
         -2,
         {}},
        {"over-long line before the header",
         "version=1\n" + std::string(2000, 'h') + "\nMD5\n",
         -2,
         {}},
        {"NUL in a path refuses the list",
         std::string("version=1\nMD5\nd,1,a\nd,1,ok\0/../../x\n", 36),
         -2,
         {}},
        {"998 characters are still a line",
         "version=1\nMD5\nd,1," + std::string(994, 'q') + "\nd,1,c\n",
         2,
         {std::string(994, 'q'), "c"}},
    };
    // Only the paths are compared, so an empty expected list also proves that a refused list hands
    // back no items.
    for (const Case& c : cases) {
        auto items = parse(c.text, c.count);
        std::vector<std::string> paths;
        for (auto& i : items) paths.push_back(i.path);
        EXPECT_EQ(paths, c.paths) << c.name;
    }
}

// The fourth field is ignored and the backslash in the path is kept. Leading and trailing spaces
// and tabs are removed in either order, so " \tx" still yields "x".
TEST(FileList, FieldsAreTrimmedOfBlanksThenTabs) {
    auto items = parse("version=1\nMD5\n abc , 12 , dir\\x.dat , extra \n \tx,\t 5 ,\t y\t \n", 2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].md5, "abc");
    EXPECT_EQ(items[0].size, 12);
    EXPECT_EQ(items[0].path, "dir\\x.dat");
    EXPECT_EQ(items[1].md5, "x");
    EXPECT_EQ(items[1].size, 5);
    EXPECT_EQ(items[1].path, "y");
}

// Refused paths are absolute, carry a drive letter, or hold a ".." segment under either separator.
// ".." inside a longer name is allowed. Updater working names are refused too: a six-character
// tail after ".vexa-copy-" is refused, but a two-character one passes.
TEST(FileList, SafePaths) {
    const std::pair<const char*, bool> cases[] = {
        {"a.txt", true},
        {"sub/b.dll", true},
        {"dir\\x.dat", true},
        {"a..b/c", true},
        {"..a", true},
        {".hidden/x", true},
        {"/etc/passwd", false},
        {"\\windows", false},
        {"C:evil", false},
        {"c:\\x", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a\\..\\x", false},
        {"a/..", false},
        // The updater's own files: transfer records and temporary copies
        // under their real names.
        {"x.download_cfg", false},
        {"x.vexa-copy", false},
        {"bin/x.vexa-copy-a1B2c3", false},
        {"x.vexa-copy-a1", true},
    };
    for (auto [path, safe] : cases) EXPECT_EQ(isSafeItemPath(path), safe) << path;
}

// What the offer says it will fetch: changed and new files, a patch's size
// where one comes from the installed digest, everything without a list.
TEST(FileList, DownloadEstimate) {
    // The release list holds one directory, one unchanged file, one file whose digest differs and
    // one new file.
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
    AcceptedRelease release;
    release.list = "version=3\nMD5,Size,Path\n<DIR>,0,bin\n" + a + ",100,same.dat\n" + b +
                   ",2000,bin/changed.dat\n" + c + ",30000,added.dat\n";
    TempDir dir;
    const std::string installed =
        dir.write("file.lst", "version=2\nMD5,Size,Path\n" + a + ",100,same.dat\n" + c +
                                  ",1500,bin/changed.dat\n");
    // same.dat has the same digest in both lists and is not counted, so 2000 + 30000 = 32000. With
    // no installed list every file counts: 32100.
    EXPECT_EQ(estimatedDownloadBytes(release, installed), 2000 + 30000);
    EXPECT_EQ(estimatedDownloadBytes(release, dir.file("none.lst")), 100 + 2000 + 30000);

    // A patch counts only when its source digest matches the installed file. changed.dat's patch
    // starts from c, the installed digest, so 70 replaces 2000. added.dat's patch needs a, which
    // is not installed there, so its full 30000 stays, giving 30070.
    auto patches = std::make_shared<PatchIndex>();
    patches->files["bin/changed.dat"] = FilePatch{std::string(64, 'f'), c, 70};
    patches->files["added.dat"] = FilePatch{std::string(64, 'f'), a, 5};  // no installed source
    release.patches = patches;
    EXPECT_EQ(estimatedDownloadBytes(release, installed), 70 + 30000);

    // A list without a version line cannot be read, and the estimate reports -1.
    release.list = "no list";
    EXPECT_EQ(estimatedDownloadBytes(release, installed), -1);
}

// The prefix joins base and package with exactly one slash and drops the package part when it is
// empty. Encoding keeps "/" but escapes space, backslash, "%", "#", "?" and each non-ASCII byte as
// uppercase hex. Local paths turn backslashes into slashes.
TEST(FileList, UrlPrefixesAndEncoding) {
    EXPECT_EQ(packagePrefix("base", "pkg7"), "base/pkg7/");
    EXPECT_EQ(packagePrefix("base/", "pkg7/"), "base/pkg7/");
    EXPECT_EQ(packagePrefix("base/", ""), "base/");
    EXPECT_EQ(packagePrefix("", "pkg"), "pkg/");
    EXPECT_EQ(encodeItemPath("sub/my file.txt"), "sub/my%20file.txt");
    EXPECT_EQ(encodeItemPath("a\\b%#?\xE6\x95\xB0"), "a%5Cb%25%23%3F%E6%95%B0");
    EXPECT_EQ(itemLocalPath("/inst/tmp", "dir\\x.dat"), "/inst/tmp/dir/x.dat");
    EXPECT_EQ(itemLocalPath("/inst/", "a.txt"), "/inst/a.txt");
}

namespace {

class FileListLoadTest : public ::testing::Test {
protected:
    // The test CA's certificate goes into the trust store so the updater's HTTPS requests accept
    // the script server. The install folder's tmp directory is where fetched lists are saved.
    FileListLoadTest() {
        store.install(ca.caCertFile());
        updater.setPath(install.path().c_str(), "base", "pkg7", nullptr,
                        install.makeDir("tmp").c_str());
    }
    TestCa ca;
    ScopedTrustStore store;
    ScriptServer server{ca.server()};
    TempDir install;
    Updater updater;
};

}  // namespace

// Items already in the vector keep their URL and are followed by the fetched ones. Each new URL is
// the "base/pkg7/" prefix plus the item path, and the body is saved byte for byte as tmp/file.lst.
TEST_F(FileListLoadTest, FetchedListIsSavedAndGetsItemUrls) {
    server.enqueue(Reply::make(200, kSixLines));
    std::vector<FileItem> items{FileItem("kept-url", "old", "m", 1)};
    EXPECT_EQ(updater.loadItemListFromURL(server.url("pkg7/file.lst"), items), 0);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].url, "kept-url");
    EXPECT_EQ(items[1].url, "base/pkg7/a.txt");
    EXPECT_EQ(items[2].url, "base/pkg7/sub");
    EXPECT_EQ(items[3].url, "base/pkg7/sub/b.dll");
    EXPECT_EQ(install.read("tmp/file.lst"), kSixLines);
}

// HTTP failures return 11 and write nothing. A body that fails to parse, or holds a path outside
// the install, returns 4 but is still saved as received. In every case the items stay empty.
TEST_F(FileListLoadTest, Failures) {
    struct Case {
        const char* name;
        Reply reply;
        int result;
        const char* saved;  // null: no copy written
    } cases[] = {
        {"not found", Reply::make(404, kSixLines), 11, nullptr},  // the .gz, then the list
        {"server error", Reply::make(503, "busy"), 11, nullptr},
        {"no version line", Reply::make(200, "MD5\nabc,1,x\n"), 4, "MD5\nabc,1,x\n"},
        {"empty body", Reply::make(200, ""), 4, ""},
        {"path outside", Reply::make(200, "version=1\nMD5\nd,1,ok\nd,1,../../evil\n"), 4,
         "version=1\nMD5\nd,1,ok\nd,1,../../evil\n"},
    };
    for (Case& c : cases) {
        // Removing the saved copy first keeps one case's file from passing for the next.
        std::remove(install.file("tmp/file.lst").c_str());
        server.enqueue(c.reply);
        // A 404 is queued twice because the loader asks for the compressed list first and then for
        // the plain one.
        if (c.reply.status == 404) server.enqueue(c.reply);
        std::vector<FileItem> items;
        EXPECT_EQ(updater.loadItemListFromURL(server.url("file.lst"), items), c.result) << c.name;
        EXPECT_TRUE(items.empty()) << c.name;
        if (c.saved) {
            EXPECT_EQ(install.read("tmp/file.lst"), c.saved) << c.name;
        } else {
            EXPECT_FALSE(std::ifstream(install.file("tmp/file.lst")).good()) << c.name;
        }
    }
    std::vector<FileItem> items;
    // Nothing listens on port 1, so the connection fails and reports the same 11 as an HTTP error.
    EXPECT_EQ(updater.loadItemListFromURL("https://127.0.0.1:1/file.lst", items), 11);
}

// The list URL comes from the server's answer: a local path or another
// scheme must never make the program read a file of the machine.
TEST_F(FileListLoadTest, OnlyHttpListsAreLoaded) {
    // Local paths, device and proc files, and file and ftp URLs all return 18 without producing
    // items. The request count of zero shows that none of them reached the network.
    const std::string path = install.write("local.lst", kSixLines);
    for (const std::string& url :
         {path, "file://" + path, std::string("/dev/zero"), std::string("/proc/self/environ"),
          std::string("ftp://x/file.lst")}) {
        std::vector<FileItem> items;
        EXPECT_EQ(updater.loadItemListFromURL(url, items), 18) << url;
        EXPECT_TRUE(items.empty()) << url;
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// A real nginx decodes the item URL the way a deployed server would, so the fetch only succeeds if
// the encoding of the space and non-ASCII name matches the file on disk.
TEST_F(FileListLoadTest, OddFileNamesAreFetchedFromNginx) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    TempDir site;
    // The listed size 8 matches the length of "odd name".
    const std::string name = "pkg7/sub dir/my file \xE6\x95\xB0\xE6\x8D\xAE.txt";
    site.write(name, "odd name");
    NginxServer nginx(site.path(), ca.server());
    updater.setPath(nullptr, nginx.baseUrl().c_str(), "pkg7", nullptr, nullptr);
    site.write("pkg7/file.lst",
               "version=1\nMD5\nd,8,sub dir/my file \xE6\x95\xB0\xE6\x8D\xAE.txt\n");
    std::vector<FileItem> items;
    ASSERT_EQ(updater.loadItemListFromURL(nginx.url("pkg7/file.lst"), items), 0);
    ASSERT_EQ(items.size(), 1u);
    FetchResult r = fetch(items[0].url, store.rootFolder());
    EXPECT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "odd name");
}
