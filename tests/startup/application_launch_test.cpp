#include "startup/application_launch.h"

#include <gtest/gtest.h>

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

TEST(LaunchApplication, FailsWhenTheFolderHasNoApplication) {
    TempDir dir;
    EXPECT_FALSE(Vexa::launchApplication(dir.path() + "/"));
}

}  // namespace
