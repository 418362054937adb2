// The Windows side of platform/processes.h under Wine: Tool Help finds the
// user's own processes, CreateProcessW gets every argument across, and a
// running program is replaced by renaming it aside.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/win_common.h"

namespace Vexa::platform {
namespace {

std::string readAll(const std::string& path) {
    std::string bytes;
    (void)readRegularFile(path, [&](const char* d, size_t n) {
        bytes.append(d, n);
        return true;
    });
    return bytes;
}

// Own processes of that program file.
std::vector<int> ownProcessesNamed(const std::string& name) {
    std::vector<int> pids;
    for (const ProcessInfo& p : listProcesses())
        if (p.executableName == name && p.userId == currentUserId()) pids.push_back(p.pid);
    return pids;
}

TEST(WindowsProcessesTest, ToolHelpFindsThisProcessAsTheUsersOwn) {
    const std::string path = modulePath();
    const std::string name = path.substr(path.find_last_of("\\/") + 1);
    bool found = false;
    for (const ProcessInfo& p : listProcesses()) {
        if (p.pid != int(::GetCurrentProcessId())) continue;
        found = true;
        EXPECT_EQ(p.executableName, name);
        EXPECT_EQ(p.commandName, name);
        EXPECT_EQ(p.userId, currentUserId());
    }
    EXPECT_TRUE(found);
}

class RunningProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makePrivateFolder();
        ASSERT_FALSE(folder.empty());
        if (endsWithSeparator(folder)) folder.pop_back();
        const std::string self = modulePath();
        stub = self.substr(0, self.find_last_of("\\/") + 1) + "vexa_process_stub_win.exe";
        ASSERT_TRUE(isRegularFile(stub)) << stub;
    }
    void TearDown() override {
        for (int pid : started) {
            const win::Handle p =
                win::own(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid)));
            if (!p) continue;
            ::TerminateProcess(p.get(), 0);
            ::WaitForSingleObject(p.get(), 30000);
        }
        (void)emptyFolder(folder);
        (void)removeEmptyFolder(folder);
    }
    // Waits (generously: Wine starts slowly) for the stub's file.
    bool waitFor(const std::string& path) {
        for (int i = 0; i < 600 && !pathExists(path); ++i) ::Sleep(100);
        return pathExists(path);
    }
    std::string folder;
    std::string stub;
    std::vector<int> started;
};

TEST_F(RunningProgramTest, ArgumentsArriveAsGivenAndARunningProgramIsReplaced) {
    const std::string program = folder + "\\KX.exe";
    ASSERT_TRUE(::CopyFileW(win::widen(stub).c_str(), win::widen(program).c_str(), TRUE));
    const std::vector<std::string> arguments = {"plain",
                                                "with blank",
                                                "quote\"inside",
                                                "trailing\\",
                                                "back\\\\\"slashes",
                                                "",
                                                "\xE4\xB8\xAD\xE6\x96\x87"};  // "中文"
    std::vector<std::string> all = {folder + "\\args.txt", "120000"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    int error = -1;
    ASSERT_TRUE(spawnDetached(program, all, folder, &error));
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(waitFor(folder + "\\args.txt"));
    std::string expected;
    for (const std::string& a : arguments) expected += a + "\n";
    EXPECT_EQ(readAll(folder + "\\args.txt"), expected);

    started = ownProcessesNamed("KX.exe");
    ASSERT_EQ(started.size(), 1u) << "Tool Help sees the running program as the user's own";

    // A running program cannot be written over; it is renamed aside.
    ASSERT_TRUE(createNewFile(folder + "\\next.exe", "MZ next version", 0755));
    ASSERT_TRUE(copyFileReplacing(folder + "\\next.exe", program));
    EXPECT_EQ(readAll(program), "MZ next version");
    EXPECT_EQ(ownProcessesNamed("KX.exe").size(), 1u) << "the program runs on";
    bool setAside = false;
    WIN32_FIND_DATAW entry;
    const HANDLE find =
        ::FindFirstFileW(win::widen(folder + "\\KX.exe.vexa-old-*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        setAside = true;
        ::FindClose(find);
    }
    EXPECT_TRUE(setAside) << "the running file was renamed aside to make room";
}

TEST_F(RunningProgramTest, StartFailuresSayWhy) {
    int error = 0;
    EXPECT_FALSE(spawnDetached(folder + "\\missing.exe", {}, folder, &error));
    EXPECT_EQ(error, ENOENT);
    ASSERT_TRUE(createNewFile(folder + "\\notes.txt", "just text", 0644));
    EXPECT_FALSE(spawnDetached(folder + "\\notes.txt", {}, folder, &error));
    EXPECT_NE(error, 0);
    EXPECT_FALSE(spawnDetached(stub, {}, folder + "\\no-such-folder", &error));
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace Vexa::platform
