#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace Vexa;
using vexa::test::TempDir;

TEST(Files, CreateDirectoriesMakesParentsAndSaysWhyItFails) {
    const fs::path base = fs::temp_directory_path() / ("vexa-mkdirs-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string b = base.string();

    EXPECT_TRUE(platform::createDirectories(b + "/a/b/c/"));
    EXPECT_TRUE(platform::isDirectory(b + "/a/b/c"));
    EXPECT_TRUE(platform::createDirectories(b + "/a/b"));  // existing
    std::ofstream(b + "/file") << "x";
    std::string error;
    EXPECT_FALSE(platform::createDirectories(b + "/file/sub", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(platform::isDirectory(b + "/file"));
    fs::remove_all(base);
}

// Nobody but the user (and root) may be able to swap a folder on the way to
// the installation. Cases that need another user's files need root.
TEST(Files, TheChainAboveTheInstallationIsTheUsers) {
    TempDir base;
    const std::string b = base.path();
    fs::create_directories(b + "/a/b");
    fs::create_directories(b + "/w/x");
    fs::permissions(b + "/w", fs::perms::all);  // 0777, not sticky
    fs::create_directories(b + "/s/mine");
    fs::permissions(b + "/s", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory_symlink(b + "/a", b + "/good-link");
    fs::create_directory_symlink(b + "/w/x", b + "/bad-link");
    const bool root = ::geteuid() == 0;
    if (root) {
        fs::create_directories(b + "/s/theirs");
        fs::create_directories(b + "/o/app");
        EXPECT_EQ(::chown((b + "/s/theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(::chown((b + "/o").c_str(), 65534, 65534), 0);
        fs::create_directory_symlink(b + "/a", b + "/their-link");
        EXPECT_EQ(::lchown((b + "/their-link").c_str(), 65534, 65534), 0);
    }
    struct Case {
        const char* name;
        std::string path;
        std::string failing;  // the folder named, empty: accepted
        bool needsRoot;
    } cases[] = {
        {"the user's folders", b + "/a/b", "", false},
        {"not made yet below them", b + "/a/new/deeper", "", false},
        {"others may write above", b + "/w/x", b + "/w", false},
        {"not made yet below that", b + "/w/new", b + "/w", false},
        {"the user's entry of a sticky shared folder", b + "/s/mine", "", false},
        {"another user's entry of a sticky shared folder", b + "/s/theirs/app", b + "/s/theirs",
         true},
        {"a folder of another user above", b + "/o/app", b + "/o", true},
        {"the user's link to a good folder", b + "/good-link/b", "", false},
        {"a link into an others-writable folder", b + "/bad-link", b + "/w", false},
        {"another user's link", b + "/their-link/b", b + "/their-link", true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        const std::string why = platform::unsafeChainReason(c.path);
        if (c.failing.empty()) {
            EXPECT_EQ(why, "") << c.name;
        } else {
            EXPECT_EQ(why.rfind(c.failing + ":", 0), 0u) << c.name << ": " << why;
        }
    }
}
