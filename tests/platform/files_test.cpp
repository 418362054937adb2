/*
 * Tests the platform file helpers: directory creation with error text, the check on every folder
 * above an installation path, and how paths reached through a pinned folder are rewritten for
 * records. The chain test builds a tree whose folders differ in permissions, owners, links, access
 * lists and groups; some cases need root and a throwaway set of accounts from OtherAccounts. Each
 * case asks unsafeChainReason and expects either an empty answer or one beginning with the
 * offending folder and a colon. The pin test holds one folder twice and checks that both held
 * paths map back to the canonical folder.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace Vexa;
using vexa::test::TempDir;

TEST(Files, CreateDirectoriesMakesParentsAndSaysWhyItFails) {
    // The pid suffix keeps concurrent runs apart; anything left at that name is removed first.
    const fs::path base = fs::temp_directory_path() / ("vexa-mkdirs-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string b = base.string();

    // A trailing slash and three missing levels at once must succeed.
    EXPECT_TRUE(platform::createDirectories(b + "/a/b/c/"));
    EXPECT_TRUE(platform::isDirectory(b + "/a/b/c"));
    EXPECT_TRUE(platform::createDirectories(b + "/a/b"));  // existing
    std::ofstream(b + "/file") << "x";
    std::string error;
    // A regular file in the way makes creation fail and fills the error text.
    EXPECT_FALSE(platform::createDirectories(b + "/file/sub", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(platform::isDirectory(b + "/file"));
    fs::remove_all(base);
}

namespace {

// Another user (with a primary group of its own), a group nobody is in and
// a group listing that user, made for one test and removed after it.
// Needs root.
struct OtherAccounts {
    const std::string user = "vxo" + std::to_string(getpid());
    const std::string emptyGroup = "vxe" + std::to_string(getpid());
    const std::string memberGroup = "vxm" + std::to_string(getpid());
    bool made = false;
    // -M makes no home and -U a same-named primary group; made is true only if every command in
    // the && chain succeeded.
    OtherAccounts() {
        made = std::system(("useradd -M -U -s /usr/sbin/nologin " + user + " && groupadd " +
                            emptyGroup + " && groupadd " + memberGroup + " && usermod -a -G " +
                            memberGroup + " " + user)
                               .c_str()) == 0;
    }
    // Deletes the user and all three groups, including the user's own primary group, ignoring
    // errors so a half-made set is still cleaned up.
    ~OtherAccounts() {
        (void)std::system(("(userdel " + user + "; groupdel " + emptyGroup + "; groupdel " +
                           memberGroup + "; groupdel " + user + ") 2>/dev/null")
                              .c_str());
    }
    static gid_t gid(const std::string& name) {
        const group* g = ::getgrnam(name.c_str());
        // gid_t(-1) when no such group exists.
        return g ? g->gr_gid : gid_t(-1);
    }
};

bool setAcl(const std::string& entries, const std::string& path) {
    // setfacl -m adds the entries; true only when it exits 0.
    return std::system(("setfacl -m " + entries + " '" + path + "'").c_str()) == 0;
}

}  // namespace

// Nobody but the user (and root) may be able to swap a folder on the way to
// the installation. Cases that need another user's files need root.
TEST(Files, TheChainAboveTheInstallationIsTheUsers) {
    TempDir base;
    const std::string b = base.path();
    fs::create_directories(b + "/a/b");
    fs::create_directories(b + "/w/x");
    // All may write here without the sticky bit, so any user could rename x and the chain must
    // fail at w.
    fs::permissions(b + "/w", fs::perms::all);  // 0777, not sticky
    fs::create_directories(b + "/s/mine");
    // With the sticky bit only an entry's owner may rename it, so the user's own entry passes.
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
        // lchown changes the link's own owner, not its target's.
        EXPECT_EQ(::lchown((b + "/their-link").c_str(), 65534, 65534), 0);
    }
    std::unique_ptr<OtherAccounts> others;
    if (root) {
        others = std::make_unique<OtherAccounts>();
        ASSERT_TRUE(others->made);
        const std::string& other = others->user;
        for (const char* folder : {"/acl/app", "/masked/app", "/acl-group/app", "/shared/app",
                                   "/alone/app", "/members/app"})
            fs::create_directories(b + folder);
        ASSERT_TRUE(setAcl("u:" + other + ":rwx", b + "/acl"));
        // The mask m::r-x cuts the named user's rwx to r-x, so this folder is expected to pass.
        ASSERT_TRUE(setAcl("u:" + other + ":rwx,m::r-x", b + "/masked"));
        ASSERT_TRUE(setAcl("g:" + others->memberGroup + ":rwx", b + "/acl-group"));
        const std::pair<const char*, std::string> groupOf[] = {
            {"/shared", other}, {"/alone", others->emptyGroup}, {"/members", others->memberGroup}};
        // Root owns each folder, the named group gets write, and the outcome rests on who is in
        // that group.
        for (const auto& [folder, group] : groupOf) {
            EXPECT_EQ(::chown((b + folder).c_str(), 0, OtherAccounts::gid(group)), 0);
            fs::permissions(b + folder, fs::perms::group_write, fs::perm_options::add);
        }
    }
    struct Case {
        const char* name;
        std::string path;
        std::string failing;  // the folder named, empty: accepted
        bool needsRoot;
        // The user's own primary group is one another user has as primary
        // group too, as where users share one.
        bool sharedPrimaryGroup = false;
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
        {"an access list entry for another user", b + "/acl/app", b + "/acl", true},
        {"such an entry whose write the mask takes away", b + "/masked/app", "", true},
        {"an access list entry for a group holding another user", b + "/acl-group/app",
         b + "/acl-group", true},
        {"the user's group, another user's primary group", b + "/shared/app", b + "/shared", true,
         true},
        {"a group only the user is in", b + "/alone/app", "", true},
        {"a group listing another user", b + "/members/app", b + "/members", true},
    };
    // Saved so each case can switch its effective group and return to it.
    const gid_t ownGroup = ::getegid();
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        // For the shared case the effective group becomes the other user's primary group, so the
        // user's group is one another user has as primary.
        ASSERT_EQ(::setegid(c.sharedPrimaryGroup ? OtherAccounts::gid(others->user) : ownGroup), 0);
        const std::string why = platform::unsafeChainReason(c.path);
        // Restored before any expectation runs, so a failed case still leaves the process in its
        // own group.
        ASSERT_EQ(::setegid(ownGroup), 0);
        if (c.failing.empty()) {
            EXPECT_EQ(why, "") << c.name;
        } else {
            // rfind at 0 is a prefix test: the reason must start with the failing folder and a
            // colon.
            EXPECT_EQ(why.rfind(c.failing + ":", 0), 0u) << c.name << ": " << why;
        }
    }
    if (root) {
        // The installation folder itself is judged alike.
        EXPECT_NE(platform::foreignFolderReason(b + "/acl"), "");
        EXPECT_NE(platform::foreignFolderReason(b + "/members"), "");
        EXPECT_EQ(platform::foreignFolderReason(b + "/alone"), "");
    }
}

// A held folder is reached through an entry of this process's own, which
// differs from pin to pin and from run to run; records name the folder
// itself, so that the next run, holding it again, still finds its file.
TEST(Files, RecordsNameTheHeldFolderItself) {
    TempDir dir;
    // Canonical form resolves links in the temp path, matching what pathForRecords returns.
    const std::string folder = fs::canonical(dir.path()).string();
    platform::FolderPin first, second;
    ASSERT_TRUE(first.pin(folder));
    // The same folder pinned twice gives two distinct held paths.
    ASSERT_TRUE(second.pin(folder));
    const std::string a = first.heldPath(), b = second.heldPath();
    ASSERT_FALSE(a.empty());
    ASSERT_NE(a, b);
    EXPECT_EQ(platform::pathForRecords(a + "/data/f.bin"), folder + "/data/f.bin");
    EXPECT_EQ(platform::pathForRecords(b + "/data/f.bin"), folder + "/data/f.bin");
    // The held path alone maps to the folder itself.
    EXPECT_EQ(platform::pathForRecords(b), folder);
    // A path outside every held path comes back unchanged.
    EXPECT_EQ(platform::pathForRecords(folder + "/x"), folder + "/x");
}
