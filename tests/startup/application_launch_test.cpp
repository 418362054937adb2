#include "startup/application_launch.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include "platform/processes.h"

#include "tests/platform/process_stub_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vexa::test;

// The folder is longer than the 260 bytes a Windows command line buffer
// held, and has blanks in it: the path travels unquoted as one argument.
TEST(LaunchApplication, StartsOstrelKXWithKXStartInTheFolderAndIsFoundRunning) {
    TempDir dir;
    const std::string folder =
        dir.makeDir("Vexa " + std::string(150, 'a') + "/VEXA " + std::string(150, 'b'));
    ASSERT_GT(folder.size(), 300u);
    const std::string program = installStub(folder, "OstrelKX.exe");

    ASSERT_TRUE(Vexa::launchApplication(folder + "/"));
    const auto report = waitForReport(folder);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->argv, (std::vector<std::string>{program, "KXStart"}));
    EXPECT_EQ(report->cwd, realFolder(folder));

    EXPECT_TRUE(Vexa::isApplicationRunning());
    EXPECT_FALSE(Vexa::isProgramRunning("ostrelkx.exe"));  // names compare case-sensitively
    EXPECT_TRUE(stopStub(folder, report->pid));
}

// Another user's program of the name is theirs: it keeps nobody else from
// installing. (Needs root to run a process as another user.)
TEST(LaunchApplication, AnotherUsersApplicationDoesNotCount) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    TempDir dir;
    const std::string folder = dir.makeDir("theirs");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    const std::string program = folder + "/OstrelKX.exe";
    writeFile(program, readFile("/bin/sleep"));
    ::chmod(program.c_str(), 0755);
    const pid_t theirs = ::fork();
    ASSERT_GE(theirs, 0);
    if (theirs == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::execl(program.c_str(), "OstrelKX.exe", "30", static_cast<char*>(nullptr));
        ::_exit(3);
    }
    bool seen = false;  // the process runs the program (a hang guard, not a timing check)
    for (int i = 0; i < 500 && !seen; ++i) {
        for (const auto& p : Vexa::platform::listProcesses())
            seen = seen || (p.pid == theirs && p.executableName == "OstrelKX.exe");
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(Vexa::isApplicationRunning());
    ::kill(theirs, SIGKILL);
    ::waitpid(theirs, nullptr, 0);
}

TEST(LaunchApplication, FailsWhenTheFolderHasNoApplication) {
    TempDir dir;
    EXPECT_FALSE(Vexa::launchApplication(dir.path() + "/"));
}

}  // namespace
