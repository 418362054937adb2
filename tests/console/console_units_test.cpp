#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "console/console_main.h"
#include "console/console_options.h"
#include "console/console_progress.h"
#include "console/exit_status.h"
#include "platform/text.h"
#include "session/install_session.h"
#include "startup/startup_sequence.h"
#include "transfer/error_codes.h"

using namespace Vexa;
using namespace Vexa::console;

TEST(ConsoleExitStatus, OutcomesMapToTheirStatus) {
    const std::pair<Outcome, std::optional<int>> cases[] = {
        {{Outcome::kNoNetwork}, kExitNoNetwork},
        {{Outcome::kCertificateMissing}, kExitCertificateRefused},
        {{Outcome::kApplicationRunning}, kExitApplicationRunning},
        {{Outcome::kFolderFailed}, kExitFolderFailed},
        {{Outcome::kStartFailed}, kExitStartFailed},
        {{Outcome::kRenameFailed}, kExitRenameFailed},
        {{Outcome::kFolderLocked}, kExitFolderLocked},
        {{Outcome::kFailure}, kExitFailure},
        {Outcome::engine(15), 25},
        {Outcome::engine(0), kExitOk},  // up to date
        {Outcome::engine(-11), 21},
        {Outcome::engine(2), 12},
        {Outcome::engine(-18), kExitReleaseRefused},
        {{Outcome::kNone}, std::nullopt},  // a path that could not be written
    };
    for (const auto& [outcome, status] : cases)
        EXPECT_EQ(exitStatusFor(outcome), status) << outcome.kind << " " << outcome.code;
    EXPECT_EQ(exitStatusForError(-10), 20);
    EXPECT_EQ(exitStatusForError(1234), 27);
}

TEST(ConsoleOptions, ParsingAndEnvironment) {
    ::unsetenv("VEXA_TRUST_ROOT");
    ::setenv("VEXA_NO_UPGRADE", "0", 1);
    ConsoleOptions o = parseConsoleOptions(
        {"--dir", "/a b", "--accept-agreement", "--trust-root=AB:cd", "x", "--dir"});
    EXPECT_EQ(o.folder, std::optional<std::string>("/a b"));
    EXPECT_TRUE(o.acceptAgreement);
    EXPECT_FALSE(o.noUpgrade);
    EXPECT_EQ(o.trustRoot, "AB:cd");
    EXPECT_EQ(o.unrecognised, std::vector<std::string>{"x"});
    EXPECT_EQ(o.error, "--dir needs a value");

    ::setenv("VEXA_TRUST_ROOT", "from-env", 1);
    ::setenv("VEXA_NO_UPGRADE", "1", 1);
    o = parseConsoleOptions({"--dir="});
    EXPECT_EQ(o.folder, std::optional<std::string>(""));  // typed as empty text
    EXPECT_EQ(o.trustRoot, "from-env");
    EXPECT_TRUE(o.noUpgrade);
    ::unsetenv("VEXA_TRUST_ROOT");
    ::unsetenv("VEXA_NO_UPGRADE");

    const std::string t = "0123456789ABCDEF0123456789ABCDEF01234567";
    EXPECT_TRUE(thumbprintMatches("01 23:45 6789abcdef0123456789ABCDEF01234567", t));
    EXPECT_FALSE(thumbprintMatches("0123456789ABCDEF0123456789ABCDEF0123456", t));
    EXPECT_FALSE(thumbprintMatches("", ""));
}

// An end user has no README: --help itself says what every status means.
TEST(ConsoleOptions, HelpListsTheExitStatuses) {
    using namespace Vexa::console;
    const std::string help = usageText("vexa");
    for (int status :
         {kExitOk, kExitFailure, kExitUsage, kExitAgreementDeclined, kExitCertificateRefused,
          kExitNoNetwork, kExitApplicationRunning, kExitFolderLocked, kExitFolderFailed,
          kExitStartFailed, kExitNothingOffered, kExitRenameFailed, kExitReleaseRefused})
        EXPECT_NE(help.find("\n  " + std::to_string(status) + " "), std::string::npos) << status;
    EXPECT_NE(help.find("\n  11-27 "), std::string::npos);
}

TEST(ConsoleMode, ChosenByVexaUiOrMissingDisplay) {
    struct Case {
        const char *ui, *display, *wayland, *qpa;
        bool console;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, true},
        {nullptr, ":0", nullptr, nullptr, false},
        {nullptr, nullptr, "wayland-0", nullptr, false},
        {nullptr, nullptr, nullptr, "offscreen", false},
        {nullptr, "", "", "", true},
        {"console", ":0", nullptr, nullptr, true},
        {"qt", nullptr, nullptr, nullptr, false},
    };
    auto set = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    for (const Case& c : cases) {
        set("VEXA_UI", c.ui);
        set("DISPLAY", c.display);
        set("WAYLAND_DISPLAY", c.wayland);
        set("QT_QPA_PLATFORM", c.qpa);
        EXPECT_EQ(consoleModeWanted(), c.console)
            << (c.ui ? c.ui : "-") << " " << (c.display ? c.display : "-");
    }
}

TEST(ConsoleProgress, PlainLinesOnlyWhenTheDownloadPassesATenth) {
    Terminal terminal(false, false);
    ConsoleProgressView view(terminal, kRunUpdate);
    InstallSession session(view, kRunUpdate, {});
    ::testing::internal::CaptureStderr();
    view.setStatusText(SessionText::kLocalCheck);
    view.setStatusText(SessionText::kLocalCheck);  // unchanged: not repeated
    for (int percent = 0; percent < 100; percent += 7) {
        char text[128];
        std::snprintf(text, sizeof text, SessionText::kDownloading, percent);
        view.setBarPosition(percent);
        view.setStatusText(text);
    }
    view.setBarPosition(100);
    view.setStatusText(SessionText::kFinished);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> percents;
    for (size_t at = err.find("进度："); at != std::string::npos; at = err.find("进度：", at + 1)) {
        const size_t start = at + std::string("进度：").size();
        percents.push_back(err.substr(start, err.find('%', start) - start));
    }
    EXPECT_EQ(percents, (std::vector<std::string>{"0", "14", "21", "35", "42", "56", "63", "70",
                                                  "84", "91", "100"}))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 12) << err;  // + the checking line
    EXPECT_EQ(err.find('\r'), std::string::npos);
}
