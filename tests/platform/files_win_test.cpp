// The Windows side of platform/files.h under Wine: wide paths, the folder
// rule in owner and access-list terms, a held folder renaming by handle,
// files in use replaced by renaming them aside, locks.
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/win_common.h"

namespace Vexa::platform {
namespace {

std::string readAll(const std::string& path) {
    std::string bytes;
    if (!readRegularFile(path, [&](const char* d, size_t n) {
            bytes.append(d, n);
            return true;
        }))
        return "<unreadable>";
    return bytes;
}

// Names in a folder.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(win::widen(folder + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = win::narrow(entry.cFileName, wcslen(entry.cFileName));
        if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return names;
}

bool anyNameHas(const std::string& folder, const std::string& part) {
    for (const std::string& name : namesIn(folder))
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// Opens the file as another program would hold it.
win::Handle holdOpen(const std::string& path, DWORD share) {
    return win::own(::CreateFileW(win::widen(path).c_str(), GENERIC_READ, share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string readHeld(HANDLE h) {
    ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    char buffer[256];
    DWORD got = 0;
    return ::ReadFile(h, buffer, sizeof buffer, &got, nullptr) ? std::string(buffer, got) : "";
}

class WindowsFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makePrivateFolder();
        ASSERT_FALSE(folder.empty());
        folder = absolutePath(folder);
        if (endsWithSeparator(folder)) folder.pop_back();
    }
    void TearDown() override {
        if (folder.empty()) return;
        (void)emptyFolder(folder);
        (void)removeEmptyFolder(folder);
    }
    std::string at(const std::string& name) const { return folder + "\\" + name; }
    std::string folder;
};

TEST_F(WindowsFilesTest, WidePathsCarryEveryCharacter) {
    const std::string inner = at("\xE5\xAE\x89\xE8\xA3\x85 \xC3\xA9");  // "安装 é"
    ASSERT_TRUE(createDirectory(inner));
    const std::string file = inner + "\\\xE6\x96\x87\xE4\xBB\xB6.txt";  // "文件.txt"
    ASSERT_TRUE(createNewFile(file, "bytes", 0644));
    EXPECT_FALSE(createNewFile(file, "again", 0644)) << "an existing file is never replaced";
    EXPECT_TRUE(isRegularFile(file));
    EXPECT_TRUE(isDirectory(inner));
    EXPECT_EQ(readAll(file), "bytes");
    ASSERT_TRUE(replaceFileWhole(file, "whole", 0644));
    EXPECT_EQ(readAll(file), "whole");
    EXPECT_FALSE(pathExists(file + kReplacingSuffix));
    EXPECT_EQ(emptyFolder(inner), 1);
    EXPECT_TRUE(removeEmptyFolder(inner));
    EXPECT_TRUE(pathMissing(inner));
}

// An access list of the user's full control and, unless `mask` is 0,
// Everyone's `mask` with `inheritance`; null when it cannot be made.
std::unique_ptr<ACL, win::LocalRelease> accessList(DWORD mask, DWORD inheritance) {
    static BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD everyoneSize = sizeof everyone;
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyoneSize)) return nullptr;
    std::vector<BYTE> user = win::currentUserSid();
    EXPLICIT_ACCESS_W entries[2] = {};
    entries[0].grfAccessPermissions = FILE_ALL_ACCESS;
    entries[0].grfAccessMode = SET_ACCESS;
    entries[0].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.TrusteeType = TRUSTEE_IS_USER;
    entries[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(user.data());
    entries[1].grfAccessPermissions = mask;
    entries[1].grfAccessMode = GRANT_ACCESS;
    entries[1].grfInheritance = inheritance;
    entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    if (user.empty() || ::SetEntriesInAclW(mask ? 2 : 1, entries, nullptr, &acl) != ERROR_SUCCESS)
        return nullptr;
    return std::unique_ptr<ACL, win::LocalRelease>(acl);
}

// Each case: what Everyone is granted, and whether the folder itself
// (foreignFolderReason's rule) and a folder on the way (unsafeChainReason's,
// where only adding entries is allowed) are refused.
struct AccessCase {
    const char* name;
    DWORD everyone;
    DWORD inheritance;
    bool folderRefused;
    bool onTheWayRefused;
};

TEST(WindowsFolderRuleTest, AccessListEntriesThatLetOthersChangeAFolder) {
    const AccessCase cases[] = {
        {"nothing for Everyone", 0, NO_INHERITANCE, false, false},
        {"read and run", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, NO_INHERITANCE, false, false},
        {"write (on a folder: add entries)", FILE_GENERIC_WRITE, NO_INHERITANCE, true, false},
        {"modify", FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD, NO_INHERITANCE, true, true},
        {"generic all", GENERIC_ALL, NO_INHERITANCE, true, true},
        {"add entries only, as a drive's root", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
         NO_INHERITANCE, true, false},
        {"delete", DELETE, NO_INHERITANCE, true, true},
        {"delete entries", FILE_DELETE_CHILD, NO_INHERITANCE, true, true},
        {"change the access list", WRITE_DAC, NO_INHERITANCE, true, true},
        {"take ownership", WRITE_OWNER, NO_INHERITANCE, true, true},
        {"full control of what is made inside only", FILE_ALL_ACCESS,
         INHERIT_ONLY | SUB_CONTAINERS_AND_OBJECTS_INHERIT, false, false},
    };
    std::vector<BYTE> user = win::currentUserSid();
    ASSERT_FALSE(user.empty());
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto acl = accessList(c.everyone, c.inheritance);
        ASSERT_TRUE(acl);
        const std::string folderWhy = win::accessReason(user.data(), acl.get(), false);
        const std::string onTheWayWhy = win::accessReason(user.data(), acl.get(), true);
        EXPECT_EQ(!folderWhy.empty(), c.folderRefused) << folderWhy;
        EXPECT_EQ(!onTheWayWhy.empty(), c.onTheWayRefused) << onTheWayWhy;
        if (c.folderRefused) {
            EXPECT_NE(folderWhy.find("(S-1-1-0)"), std::string::npos) << folderWhy;
        }
    }
    // Owners: the user, Administrators, SYSTEM pass; Users (S-1-5-32-545) do not.
    const auto acl = accessList(0, NO_INHERITANCE);
    for (const auto& [type, trusted] :
         {std::pair{WinBuiltinAdministratorsSid, true}, std::pair{WinLocalSystemSid, true},
          std::pair{WinBuiltinUsersSid, false}}) {
        BYTE owner[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof owner;
        ASSERT_TRUE(::CreateWellKnownSid(type, nullptr, owner, &size));
        EXPECT_EQ(win::accessReason(owner, acl.get(), false).empty(), trusted);
    }
    EXPECT_NE(win::accessReason(user.data(), nullptr, false), "") << "no list: anyone may";
}

// Wine keeps a folder's access list only as far as its Unix mode holds it:
// whether Everyone may write. What it can show, it shows on real folders.
TEST_F(WindowsFilesTest, FolderRuleRefusesAFolderEveryoneMayWrite) {
    EXPECT_EQ(unsafeChainReason(folder), "") << "the test's own folder passes as it is";
    EXPECT_EQ(foreignFolderReason(folder), "");
    const std::string judged = at("judged");
    const std::string below = judged + "\\below";
    ASSERT_TRUE(createDirectory(judged));
    ASSERT_TRUE(createDirectory(below));
    for (const bool everyoneWrites : {true, false}) {
        SCOPED_TRACE(everyoneWrites);
        const auto acl = accessList(
            everyoneWrites ? FILE_GENERIC_WRITE : FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
            NO_INHERITANCE);
        ASSERT_TRUE(acl);
        std::wstring wide = win::widen(judged);
        ASSERT_EQ(
            ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl.get(), nullptr),
            DWORD(ERROR_SUCCESS));
        const std::string folderWhy = foreignFolderReason(judged);
        const std::string chainWhy = unsafeChainReason(below);
        EXPECT_EQ(!folderWhy.empty(), everyoneWrites) << folderWhy;
        EXPECT_EQ(!chainWhy.empty(), everyoneWrites) << chainWhy;
        if (everyoneWrites) {
            // Paths come back with '/' between their parts.
            std::string shown = judged;
            std::replace(shown.begin(), shown.end(), '\\', '/');
            EXPECT_EQ(chainWhy.rfind(shown + ": ", 0), 0u) << chainWhy << " / " << shown;
        }
    }
    // A part not made yet is not judged, nor what lies past it.
    EXPECT_EQ(unsafeChainReason(folder + "\\missing\\deeper"), "");
    EXPECT_NE(unsafeChainReason("relative\\path"), "");
    EXPECT_NE(unsafeChainReason(folder + "\\..\\x"), "");
}

TEST_F(WindowsFilesTest, HeldFolderRenamesByHandleAndStaysPut) {
    FolderPin pin;
    ASSERT_TRUE(pin.pin(folder));
    EXPECT_TRUE(pin.leadsHere(folder));
    EXPECT_EQ(pathForRecords(pin.heldPath()), pin.heldPath());
    EXPECT_TRUE(pin.leadsHere(pin.heldPath()));

    FolderPin download;
    ASSERT_TRUE(download.pinInside(pin, "Download/part"));
    EXPECT_TRUE(isDirectory(at("Download\\part")));
    ASSERT_TRUE(download.writeFile("a.txt", "in the held folder", 0644));
    EXPECT_EQ(readAll(at("Download\\part\\a.txt")), "in the held folder");
    EXPECT_EQ(download.openForWriting("../escape.txt", true, 0644), -1);

    ASSERT_TRUE(createNewFile(at("app.dll"), "old", 0644));
    const std::string copy = copyBeside(at("Download\\part\\a.txt"), at("app.dll"));
    ASSERT_FALSE(copy.empty());
    const std::string copyName = copy.substr(folder.size() + 1);
    EXPECT_TRUE(isTemporaryCopyName(copyName));
    EXPECT_TRUE(pin.holdsFile("app.dll", at("app.dll")));
    ASSERT_TRUE(pin.rename(copyName, "app.dll"));
    EXPECT_EQ(readAll(at("app.dll")), "in the held folder");
    EXPECT_FALSE(pathExists(copy));
    EXPECT_TRUE(pin.rename("app.dll", "Download/part/moved.dll")) << "into a folder inside";
    EXPECT_EQ(readAll(at("Download\\part\\moved.dll")), "in the held folder");

    // (Windows also keeps a held folder from being moved away, which makes
    // the path keep meaning it; Wine 8 does not, so that is not shown here.)
}

TEST_F(WindowsFilesTest, FileInUseIsRenamedAsideAndRemovedLater) {
    ASSERT_TRUE(createNewFile(at("new.bin"), "new bytes", 0644));
    ASSERT_TRUE(createNewFile(at("KX.dat"), "old bytes", 0644));
    {
        // Held as a running program or a loaded file is: no writer shares it.
        const win::Handle holder = holdOpen(at("KX.dat"), FILE_SHARE_READ | FILE_SHARE_DELETE);
        ASSERT_TRUE(holder);
        ASSERT_TRUE(copyFileReplacing(at("new.bin"), at("KX.dat")));
        EXPECT_EQ(readAll(at("KX.dat")), "new bytes");
        EXPECT_EQ(readHeld(holder.get()), "old bytes") << "the holder keeps what it opened";
        EXPECT_FALSE(anyNameHas(folder, kCopySuffix));
    }
    (void)removeTemporaryCopies(folder);
    EXPECT_FALSE(anyNameHas(folder, kAsideSuffix)) << "a later run removes what was set aside";
}

TEST_F(WindowsFilesTest, FileNobodyMayRenameLeavesTargetUnchanged) {
    ASSERT_TRUE(createNewFile(at("new.bin"), "new bytes", 0644));
    ASSERT_TRUE(createNewFile(at("locked.dat"), "old bytes", 0644));
    const win::Handle holder = holdOpen(at("locked.dat"), FILE_SHARE_READ);
    ASSERT_TRUE(holder);
    // Retried for a few seconds as a sharing violation, then given up.
    EXPECT_FALSE(copyFileReplacing(at("new.bin"), at("locked.dat")));
    EXPECT_EQ(readAll(at("locked.dat")), "old bytes");
    EXPECT_FALSE(anyNameHas(folder, kCopySuffix));
    EXPECT_FALSE(anyNameHas(folder, kAsideSuffix));
}

TEST_F(WindowsFilesTest, SharingViolationIsWaitedOut) {
    ASSERT_TRUE(createNewFile(at("new.bin"), "new bytes", 0644));
    ASSERT_TRUE(createNewFile(at("scanned.dat"), "old bytes", 0644));
    // Held as a virus scanner holds a file it reads, and let go a moment
    // after the copy beside it is there, when the first attempt to replace
    // it has failed (the wait is seconds long).
    win::Handle scanner = holdOpen(at("scanned.dat"), FILE_SHARE_READ);
    ASSERT_TRUE(scanner);
    std::thread release([&] {
        for (int i = 0; i < 3000 && !anyNameHas(folder, kCopySuffix); ++i) ::Sleep(1);
        ::Sleep(300);
        scanner.reset();
    });
    const bool replaced = copyFileReplacing(at("new.bin"), at("scanned.dat"));
    release.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(readAll(at("scanned.dat")), "new bytes");
}

TEST_F(WindowsFilesTest, LockIsExclusiveUntilReleased) {
    const std::string path = at("vexa.lock");
    const int first = acquireLock(path);
    ASSERT_GE(first, 0);
    EXPECT_EQ(acquireLock(path), -1);
    releaseLock(first);
    const int second = acquireLock(path);
    ASSERT_GE(second, 0);
    releaseAndRemoveLock(second, path);
    EXPECT_TRUE(pathMissing(path));
}

TEST(WindowsPlacesTest, StateUnderLocalAppDataHomeIsTheProfile) {
    const std::string state = userStateFolder();
    ASSERT_FALSE(state.empty());
    EXPECT_TRUE(isDirectory(state));
    // Paths reach the core with '/' between their parts, typed ones too.
    EXPECT_EQ(state.substr(state.size() - 5), "/Vexa");
    EXPECT_FALSE(homeDirectory().empty());
    EXPECT_TRUE(isDirectory(homeDirectory()));
    EXPECT_EQ(absolutePath("C:\\x"), "C:/x");
    EXPECT_EQ(absolutePath("~\\x"), homeDirectory() + "/x");
    EXPECT_EQ(modulePath().find('\\'), std::string::npos);
    EXPECT_TRUE(looksExecutable(modulePath()));
}

}  // namespace
}  // namespace Vexa::platform
