/*
 * Tests an Updater's setup without the network: its default logger, how setPath treats null
 * arguments, how progress reaches a callback, and switching log files. The tests read and set the
 * object's fields directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "update/updater.h"

namespace fs = std::filesystem;
using namespace Vexa;

TEST(UpdaterObject, ANewObjectLogsNothingUntilGivenALogFile) {
    Updater u;
    EXPECT_EQ(u.logger, &TheDummyLogger::instance());
    EXPECT_TRUE(u.taskIdle());
}

// Null keeps the old value for the first four paths. A null download folder falls back to the
// install folder, and every call empties items and resets doneBytes.
TEST(UpdaterObject, SetPathKeepsWhatIsNullAndAlwaysEmptiesTheList) {
    Updater u;
    u.setPath("/inst/", "https://b/", "pkg", "list", "/inst/tmp");
    EXPECT_EQ(u.downloadDir, "/inst/tmp");
    u.items.emplace_back("u", "p", "m", 3);
    u.doneBytes = 9;
    u.setPath(nullptr, nullptr, "pkg2", nullptr, nullptr);
    EXPECT_EQ(u.localDir, "/inst/");
    EXPECT_EQ(u.baseUrl, "https://b/");
    EXPECT_EQ(u.remoteDir, "pkg2");
    EXPECT_EQ(u.fileListUrl, "list");
    EXPECT_EQ(u.downloadDir, "/inst/");  // no download folder: the installation folder
    EXPECT_TRUE(u.items.empty());
    EXPECT_EQ(u.doneBytes, 0u);
}

namespace {
// The callback is a plain function, so what it receives is kept in globals for the test to read.
int calls = 0;
int32_t lastArgs[4];
void* lastUser = nullptr;
void record(int32_t s, int32_t e, int32_t i, int32_t r, void* user) {
    ++calls;
    lastArgs[0] = s, lastArgs[1] = e, lastArgs[2] = i, lastArgs[3] = r;
    lastUser = user;
}
}  // namespace

TEST(UpdaterObject, TransferProgressReachesTheCallback) {
    Updater u;
    // Calls with no callback set or with a null user pointer must not reach record, so calls ends
    // at 1.
    onTransferProgress(2, 0, &u);  // no callback set: nothing happens
    u.setCallback(&record, &calls);
    u.state = Downloading;
    u.currentIndex = 4;
    onTransferProgress(2, 0, &u);
    onTransferProgress(2, 0, nullptr);
    EXPECT_EQ(calls, 1);
    // With state Downloading and index 4, the callback gets 3, 2, 4 and 0 plus the user pointer
    // given to setCallback.
    EXPECT_EQ(lastArgs[0], 3);
    EXPECT_EQ(lastArgs[1], 2);
    EXPECT_EQ(lastArgs[2], 4);
    EXPECT_EQ(lastArgs[3], 0);
    EXPECT_EQ(lastUser, &calls);
}

TEST(UpdaterObject, SetLogPathSwitchesToADailyFileWithEnglishStatuses) {
    const fs::path dir = fs::temp_directory_path() / ("vexa-setlog-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        Updater u;
        // The second setLogPath writes to the first log, naming the old logger's address and the
        // new file pattern.
        u.setLogPath("first", "log", 0, dir.c_str(), false);
        Logger* firstLogger = u.logger;
        u.setLogPath("updater_log_info", "log", 0, dir.c_str(), false);
        u.setPath("/inst/", nullptr, nullptr, nullptr, nullptr);

        std::ifstream in(dir / "first.log");
        std::stringstream text;
        text << in.rdbuf();
        char expected[256];
        std::snprintf(
            expected, sizeof expected,
            ",\tstatus: 0(OK!)\n\tIn Vexa::Updater::setLogPath, line:856\n"
            "\tMsg: Old logger: 0x%X, new logger output to: %s/updater_log_info.$(date)log\n",
            unsigned(reinterpret_cast<uintptr_t>(firstLogger)), dir.c_str());
        EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();
    }
    // The second log is read only after the block has ended and the Updater is gone.
    std::ifstream in(dir / "updater_log_info.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\tIn Vexa::Updater::setPath"), std::string::npos);
    // setPath's own log entry shows status -32768 as an undefined error code.
    EXPECT_NE(text.str().find("log_stat(): -32768(Undefined error code!)"), std::string::npos);
    fs::remove_all(dir);
}
