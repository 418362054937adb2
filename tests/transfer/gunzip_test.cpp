/*
 * Tests gzip unpacking in two forms: gunzipFile, which writes one file from another and returns a
 * kGunzip code, and GunzipStream, which unpacks pieces fed to it into a string up to a size limit.
 * Inputs come from the gzip tool, zlib's gz interface and zlib's deflate. gunzipFile unpacks
 * several members in a row and copies non-gzip input unchanged. GunzipStream accepts plain bytes
 * or exactly one member, and nothing after it.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "transfer/gunzip.h"

namespace fs = std::filesystem;
using namespace Vexa;

namespace {

class GunzipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder named from the process id and the test name, so concurrent
        // runs do not share files. A folder left behind by an earlier crash is removed first.
        dir = fs::temp_directory_path() /
              ("vexa-gunzip-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }

    static void write(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Compresses with the gzip tool, as a release engineer would.
    std::string gzipTool(const std::string& content) {
        const std::string plain = path("tool-input");
        write(plain, content);
        // -n leaves the name and time stamp out of the header, and -f overwrites a .gz left by an
        // earlier call. The tool replaces tool-input with tool-input.gz, which is then read back.
        EXPECT_EQ(std::system(("gzip -n -9 -f '" + plain + "'").c_str()), 0);
        return read(plain + ".gz");
    }
    // Compresses with zlib's gz interface.
    std::string gzipZlib(const std::string& content) {
        const std::string p = path("zlib.gz");
        gzFile f = gzopen(p.c_str(), "wb");
        // For empty content nothing is passed to gzwrite, so the file holds only what gzopen and
        // gzclose produce.
        if (!content.empty()) gzwrite(f, content.data(), unsigned(content.size()));
        gzclose(f);
        return read(p);
    }

    fs::path dir;
};

std::string randomBytes(size_t n) {
    // A fixed seed gives the same bytes on every run, so a failure repeats.
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng() % 7 ? rng() : 'a');  // some redundancy
    return s;
}

}  // namespace

TEST_F(GunzipTest, UnpacksWhatToolsMake) {
    const std::string content = randomBytes(100000);
    // Both producers must unpack to the same 100000 bytes.
    for (const std::string& gz : {gzipTool(content), gzipZlib(content)}) {
        write(path("in.gz"), gz);
        EXPECT_EQ(gunzipFile(path("in.gz"), path("out")), kGunzipOk);
        EXPECT_EQ(read(path("out")), content);
    }
}

TEST_F(GunzipTest, EmptyInputsGiveEmptyOutput) {
    // A zero-byte file counts as empty input too. out already holds text, so the check shows it is
    // emptied rather than left as it was.
    for (const std::string& gz : {std::string(), gzipTool(""), gzipZlib("")}) {
        write(path("in.gz"), gz);
        write(path("out"), "old content");
        EXPECT_EQ(gunzipFile(path("in.gz"), path("out")), kGunzipOk);
        EXPECT_EQ(read(path("out")), "");
    }
}

TEST_F(GunzipTest, MembersAreUnpackedOneAfterTheOther) {
    // Two members from different producers are joined end to end, and their contents must come out
    // concatenated.
    write(path("in.gz"), gzipTool("first part|") + gzipZlib("second part"));
    EXPECT_EQ(gunzipFile(path("in.gz"), path("out")), kGunzipOk);
    EXPECT_EQ(read(path("out")), "first part|second part");
}

TEST_F(GunzipTest, NotGzipIsCopiedUnchanged) {
    const std::string bytes = "plain text, not compressed\n\x01\x02";
    write(path("in.gz"), bytes);
    EXPECT_EQ(gunzipFile(path("in.gz"), path("out")), kGunzipOk);
    EXPECT_EQ(read(path("out")), bytes);
}

TEST_F(GunzipTest, TruncatedStreamIsReportedAtClose) {
    const std::string content = randomBytes(200000);
    const std::string gz = gzipTool(content);
    // Cutting the stream in half ends it inside the deflate data. The failure is reported only at
    // close, after everything that could be unpacked has been written.
    write(path("in.gz"), gz.substr(0, gz.size() / 2));
    EXPECT_EQ(gunzipFile(path("in.gz"), path("out")), kGunzipCloseInput);
    const std::string out = read(path("out"));
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), content.size());
    EXPECT_EQ(content.compare(0, out.size(), out), 0);  // what was unpacked is right
}

TEST_F(GunzipTest, DamagedDataFailsToRead) {
    std::string gz = gzipTool(randomBytes(50000));
    // Bytes 20 to 119 lie past the 10-byte header that gzip -n writes. The input therefore still
    // reads as gzip, and the damage is met while inflating.
    for (size_t i = 20; i < 120; ++i) gz[i] = char(~gz[i]);
    write(path("in.gz"), gz);
    EXPECT_EQ(gunzipFile(path("in.gz"), path("out")), kGunzipReadFailed);
}

TEST_F(GunzipTest, MissingInputAndUncreatableOutput) {
    EXPECT_EQ(gunzipFile(path("missing.gz"), path("out")), kGunzipOpenInput);
    // A failed open of the input leaves no output file behind.
    EXPECT_FALSE(fs::exists(path("out")));
    write(path("in.gz"), gzipZlib("x"));
    EXPECT_EQ(gunzipFile(path("in.gz"), path("no-such-folder/out")), kGunzipCreateOutput);
}

// A link planted at the output's name is not written through.
TEST_F(GunzipTest, ALinkAtTheOutputIsNotFollowed) {
    write(path("in.gz"), gzipTool("unpacked"));
    write(path("victim"), "the user's own");
    // out is a symbolic link to victim. gunzipFile refuses to create the output there, so victim
    // keeps its bytes.
    fs::create_symlink(path("victim"), path("out"));
    EXPECT_EQ(gunzipFile(path("in.gz"), path("out")), kGunzipCreateOutput);
    EXPECT_EQ(read(path("victim")), "the user's own");
}

// Packed answers unpacked in memory as they arrive: any split of the
// input gives the same bytes, and what is not exactly one gzip member within
// the limit is refused.
TEST(GunzipStream, UnpacksInPiecesAndRefusesWhatIsNotOneMemberWithinTheLimit) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    // compressBound bounds raw deflate output. The extra 64 bytes leave room for the gzip header
    // and trailer that windowBits of 16 + MAX_WBITS adds.
    std::string packed(compressBound(uLong(text.size())) + 64, '\0');
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(text.data());
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = uInt(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    std::string damaged = packed;
    // Flipping bits in the middle byte corrupts the compressed data while leaving the header
    // intact.
    damaged[damaged.size() / 2] ^= 0x55;
    // limit is the most bytes out may reach, and piece is the size of each call to feed. The last
    // piece is shorter when the input does not divide evenly.
    struct Case {
        const char* name;
        std::string input;
        size_t limit;
        size_t piece;
        bool ok;
        std::string expected;
    } cases[] = {
        {"whole", packed, text.size(), packed.size(), true, text},
        {"a byte at a time", packed, text.size(), 1, true, text},
        {"not gzip: taken as it is", "plain text", 100, 1, true, "plain text"},
        {"one byte, not gzip", "x", 100, 1, true, "x"},
        {"unpacks past the limit", packed, text.size() - 1, 4096, false, ""},
        {"plain past the limit", "plain text", 5, 3, false, ""},
        {"cut short", packed.substr(0, packed.size() - 4), text.size(), 4096, false, ""},
        {"bytes after the member", packed + "junk", text.size(), 4096, false, ""},
        {"damaged", damaged, text.size(), 4096, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GunzipStream stream(c.limit);
        std::string out;
        bool ok = true;
        // Feeding stops at the first refusal, and finish runs only when every feed succeeded. out
        // is compared only in the cases expected to pass.
        for (size_t at = 0; at < c.input.size() && ok; at += c.piece)
            ok = stream.feed(c.input.data() + at, std::min(c.piece, c.input.size() - at), out);
        ok = ok && stream.finish(out);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_TRUE(out == c.expected);
        }
    }
}
