// The rebuild of a gzip file from its contents: only a file the fixed
// deflate reproduces byte for byte counts as rebuildable.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "transfer/gzip_rebuild.h"

namespace fs = std::filesystem;
using namespace Vexa;

namespace {

class GzipRebuildTest : public ::testing::Test {
protected:
    // Each path names a file inside this fixture's temporary directory, so the helpers below share
    // files between calls within one test.
    std::string path(const char* name) const { return dir.file(name); }
    static void write(const std::string& p, const std::string& bytes) {
        vexa::test::writeFile(p, bytes);
    }
    static std::string read(const std::string& p) { return vexa::test::readFile(p); }
    // zlib's gz interface at a level, as the publisher packs files.
    std::string zlibGzip(const std::string& content, int level) {
        // The output name is fixed, so each call overwrites the previous one; every result is read
        // into a string before the next call.
        const std::string p = path("zlib.gz");
        // The mode string appends the level to "wb", so a level of 9 opens the file with "wb9".
        gzFile f = gzopen(p.c_str(), ("wb" + std::to_string(level)).c_str());
        gzwrite(f, content.data(), unsigned(content.size()));
        gzclose(f);
        return read(p);
    }
    // The gzip tool, as Debian packs its documents.
    std::string gzipTool(const std::string& content, const char* options) {
        const std::string plain = path("tool-input");
        write(plain, content);
        // gzip replaces tool-input with tool-input.gz, and -f lets it overwrite the .gz left by an
        // earlier case; the path is single-quoted for the shell.
        EXPECT_EQ(std::system(("gzip " + std::string(options) + " -f '" + plain + "'").c_str()), 0);
        return read(plain + ".gz");
    }

    vexa::test::TempDir dir{"vexa-gzip-rebuild-"};
};

// Text like a changelog's, long enough that GNU gzip's deflate and zlib's
// choose their blocks differently.
std::string document(unsigned seed, size_t words) {
    // A fixed seed makes the text the same on every run, so the expected verdicts stay stable.
    std::mt19937 random(seed);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3000; ++i) {
        // random() % 8 is 0 to 7, so words are 2 to 9 letters long, each letter drawn from the 16
        // letters 'a' to 'p'.
        std::string word(2 + random() % 8, 'a');
        for (char& c : word) c = char('a' + random() % 16);
        vocabulary.push_back(word);
    }
    std::string text;
    // Every word is followed by one space, so the length is the sum of word lengths plus the word
    // count.
    for (size_t i = 0; i < words; ++i) text += vocabulary[random() % vocabulary.size()] + ' ';
    return text;
}

}  // namespace

TEST_F(GzipRebuildTest, OnlyAFileTheFixedDeflateReproducesIsRebuilt) {
    const std::string content = document(1, 40000);
    struct Case {
        const char* name;
        std::function<std::string()> make;
        bool exact;
    } cases[] = {
        {"zlib at level 9", [&] { return zlibGzip(content, 9); }, true},
        {"a small document by gzip -9n", [&] { return gzipTool("short text\n", "-9n"); }, true},
        {"zlib at level 6", [&] { return zlibGzip(content, 6); }, false},
        {"GNU gzip -9n of a long document", [&] { return gzipTool(content, "-9n"); }, false},
        {"a name in the header (gzip without -n)", [&] { return gzipTool("short text\n", "-9"); },
         false},
        {"two members", [&] { return zlibGzip("one", 9) + zlibGzip("two", 9); }, false},
        {"bytes after the member", [&] { return zlibGzip("one", 9) + "x"; }, false},
        {"not gzip", [&] { return content; }, false},
    };
    // SCOPED_TRACE tags any failure with the case name, since all cases share the same files.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gzip = c.make();
        write(path("file.gz"), gzip);
        GzipHeader header;
        // The long document's size is the bound for every case, and no case's contents exceed it,
        // including those built from shorter text.
        EXPECT_EQ(gzipRebuildsExactly(path("file.gz"), path("contents"), path("scratch"),
                                      int64_t(content.size()), header),
                  c.exact);
        // The scratch file is gone after every verdict, whether the answer is true or false.
        EXPECT_FALSE(fs::exists(path("scratch")));
        // Only cases judged exact go on to be rebuilt from the inflated contents and the captured
        // header.
        if (!c.exact) continue;
        // What the client does with the contents and the header fields.
        ASSERT_EQ(rebuildGzipFile(path("contents"), header, path("rebuilt.gz")), kGzipRebuildOk);
        // The rebuilt file must equal the original gzip byte for byte.
        EXPECT_TRUE(read(path("rebuilt.gz")) == gzip);
    }
}

TEST_F(GzipRebuildTest, DecompressingStopsAtTheBoundAndKeepsTheHeader) {
    const std::string content = document(2, 2000);
    write(path("file.gz"), zlibGzip(content, 9));
    GzipHeader header;
    // The bound is inclusive: one byte below the contents' size reports too large, while the exact
    // size succeeds.
    EXPECT_EQ(
        inflateSimpleGzip(path("file.gz"), path("contents"), int64_t(content.size()) - 1, header),
        kGzipRebuildTooLarge);
    ASSERT_EQ(inflateSimpleGzip(path("file.gz"), path("contents"), int64_t(content.size()), header),
              kGzipRebuildOk);
    EXPECT_TRUE(read(path("contents")) == content);
    EXPECT_EQ(header.xfl, 2);  // deflate's slowest level

    // Other header fields come back as given; the contents stay the same.
    header.mtime = 1700000000;
    header.os = 11;
    ASSERT_EQ(rebuildGzipFile(path("contents"), header, path("rebuilt.gz")), kGzipRebuildOk);
    // The rebuilt file is inflated again into a fresh header, so the fields are read back from its
    // bytes, not from the header that was passed in.
    GzipHeader again;
    ASSERT_EQ(inflateSimpleGzip(path("rebuilt.gz"), path("again"), int64_t(content.size()), again),
              kGzipRebuildOk);
    EXPECT_EQ(again.mtime, 1700000000u);
    EXPECT_EQ(again.os, 11);
    EXPECT_TRUE(read(path("again")) == content);
}
