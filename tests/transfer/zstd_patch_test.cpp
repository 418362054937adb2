#include <gtest/gtest.h>

#include <unistd.h>

#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "transfer/zstd_patch.h"

namespace fs = std::filesystem;
using namespace Vexa;

namespace {

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

class ZstdPatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vexa-zstd-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir;
};

}  // namespace

// A patch of an incompressible file with a few bytes changed is tiny and
// rebuilds the new file exactly; every way a patch can be wrong ends with a
// failure and never more output than the file's size.
TEST_F(ZstdPatchTest, PatchesRebuildTheFileAndBadOnesFail) {
    const std::string older = randomBytes(300000, 1);
    std::string newer = older;
    newer.replace(150000, 40, std::string(40, 'x'));
    newer += "appended in the new version";
    write("old", older);
    write("new", newer);
    ASSERT_TRUE(makeZstdPatch(path("old"), path("new"), path("patch")));
    const std::string patch = read("patch");
    EXPECT_LT(patch.size(), 1000u);  // against 300 KB that no gzip shrinks

    // A frame that unpacks to far more than the file: 64 MiB of zeros.
    const std::string zeros(size_t(64) << 20, '\0');
    std::string bomb(ZSTD_compressBound(zeros.size()), '\0');
    bomb.resize(ZSTD_compress(bomb.data(), bomb.size(), zeros.data(), zeros.size(), 1));

    struct Case {
        const char* name;
        std::string patch;
        std::string source;
        int expected;
    } cases[] = {
        {"the patch", patch, older, kPatchOk},
        {"damaged", patch.substr(0, 20) + std::string(patch.size() - 20, '\x5a'), older,
         kPatchDamaged},
        {"cut short", patch.substr(0, patch.size() / 2), older, kPatchDamaged},
        {"bytes after the frame", patch + "trailing", older, kPatchDamaged},
        {"not zstd", "plain text, no frame at all", older, kPatchDamaged},
        {"a bomb", bomb, older, kPatchTooLarge},
        {"another source", patch, randomBytes(300000, 2), kPatchDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("p", c.patch);
        write("src", c.source);
        fs::remove(path("out"));
        EXPECT_EQ(applyZstdPatch(path("src"), path("p"), path("out"), int64_t(newer.size())),
                  c.expected);
        EXPECT_LE(fs::file_size(path("out")), newer.size());
        if (c.expected == kPatchOk) {
            EXPECT_TRUE(read("out") == newer);
        }
    }
    // An output shorter than expected is no success either.
    EXPECT_EQ(applyZstdPatch(path("old"), path("patch"), path("out"), int64_t(newer.size()) + 1),
              kPatchTooShort);
    EXPECT_EQ(applyZstdPatch(path("missing"), path("patch"), path("out"), int64_t(newer.size())),
              kPatchOpenSource);
}
