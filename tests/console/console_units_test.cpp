/*
 * Unit tests for the console front end. Most tests run a table of cases through one free function:
 * exit statuses, option and environment parsing, console-mode choice, language choice, message
 * translation and the certificate notice. The progress test is the exception: it builds a Terminal
 * and a ConsoleProgressView and compares the lines they write to captured stderr. The options and
 * mode tests change process environment variables, which every test in the process shares. Before
 * each call they set or unset each variable they vary, so no case depends on what an earlier test
 * left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "console/console_main.h"
#include "console/console_options.h"
#include "console/console_progress.h"
#include "console/console_texts.h"
#include "console/terminal.h"
#include "console/exit_status.h"
#include "platform/text.h"
#include "session/install_session.h"
#include "session/installer_rules.h"
#include "startup/startup_sequence.h"
#include "transfer/error_codes.h"

using namespace Vexa;
using namespace Vexa::console;

// Apart from 0 (up to date) and -18, the table expects an engine code to give 10 plus its
// magnitude: -11 gives 21 and 2 gives 12. An out-of-range error such as 1234 gives 27, the top of
// the 11-27 band that help lists.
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
    // The kind and code are streamed so that a failing row can be identified.
    for (const auto& [outcome, status] : cases)
        EXPECT_EQ(exitStatusFor(outcome), status) << outcome.kind << " " << outcome.code;
    EXPECT_EQ(exitStatusForError(-10), 20);
    EXPECT_EQ(exitStatusForError(1234), 27);
}

TEST(ConsoleOptions, ParsingAndEnvironment) {
    ::unsetenv("VEXA_TRUST_ROOT");
    ::setenv("VEXA_NO_UPGRADE", "0", 1);
    // The arguments cover a separate value, an "=" value, a stray word and a trailing "--dir" with
    // nothing after it. The last is recorded as missingValue rather than consuming anything.
    ConsoleOptions o = parseConsoleOptions(
        {"--dir", "/a b", "--accept-agreement", "--trust-root=AB:cd", "x", "--dir"});
    EXPECT_EQ(o.folder, std::optional<std::string>("/a b"));
    EXPECT_TRUE(o.acceptAgreement);
    EXPECT_FALSE(o.noUpgrade);
    EXPECT_EQ(o.trustRoot, "AB:cd");
    EXPECT_EQ(o.unrecognised, std::vector<std::string>{"x"});
    EXPECT_EQ(o.missingValue, "--dir");

    ::setenv("VEXA_TRUST_ROOT", "from-env", 1);
    ::setenv("VEXA_NO_UPGRADE", "1", 1);
    // With no --trust-root given, the value comes from VEXA_TRUST_ROOT. "--dir=" gives a present
    // but empty folder, which differs from no folder (nullopt).
    o = parseConsoleOptions({"--dir="});
    EXPECT_EQ(o.folder, std::optional<std::string>(""));  // typed as empty text
    EXPECT_EQ(o.trustRoot, "from-env");
    EXPECT_TRUE(o.noUpgrade);
    ::unsetenv("VEXA_TRUST_ROOT");
    ::unsetenv("VEXA_NO_UPGRADE");

    // A thumbprint of 40 hex digits, the usual SHA-1 length.
    const std::string t = "0123456789ABCDEF0123456789ABCDEF01234567";
    // Spaces and colons are ignored and letter case does not matter.
    EXPECT_TRUE(thumbprintMatches("01 23:45 6789abcdef0123456789ABCDEF01234567", t));
    // One digit short (39) fails, so a prefix is not enough; two empty strings also fail, as the
    // next case shows.
    EXPECT_FALSE(thumbprintMatches("0123456789ABCDEF0123456789ABCDEF0123456", t));
    EXPECT_FALSE(thumbprintMatches("", ""));
}

// An end user has no README: --help itself says what every status means.
TEST(ConsoleOptions, HelpListsTheExitStatuses) {
    using namespace Vexa::console;
    // Both languages must carry the same status and option list.
    for (Language language : {Language::English, Language::Chinese}) {
        const std::string help = usageText(language, "vexa");
        for (int status :
             {kExitOk, kExitFailure, kExitUsage, kExitAgreementDeclined, kExitCertificateRefused,
              kExitNoNetwork, kExitApplicationRunning, kExitFolderLocked, kExitFolderFailed,
              kExitStartFailed, kExitNothingOffered, kExitRenameFailed, kExitReleaseRefused})
            EXPECT_NE(help.find("\n  " + std::to_string(status) + " "), std::string::npos)
                << status;
        EXPECT_NE(help.find("\n  11-27 "), std::string::npos);
        // Every option in both.
        for (const char* option :
             {"--dir=PATH", "--show-agreement", "--accept-agreement", "--trust-root=SHA1",
              "--no-upgrade", "--yes", "--help", "--version", "PAGER", "LC_MESSAGES"})
            EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

// The cases expect console mode when none of DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM has a
// non-empty value; empty strings count as unset. VEXA_UI "console" or "qt" overrides the display
// check either way.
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
    // A null value unsets the variable, so each case starts from exactly the state its row
    // describes.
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

// The variables are tried in the order LC_ALL, LC_MESSAGES, LANG, and the first non-empty one
// decides. Any zh value gives Chinese, including bare "zh"; "zu_ZA" shows that sharing the first
// letter is not enough.
TEST(ConsoleLanguage, ChosenByTheLocale) {
    struct Case {
        const char *lcAll, *lcMessages, *lang;
        Language language;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, Language::English},
        {"zh_CN.UTF-8", nullptr, nullptr, Language::Chinese},
        {"zh_TW", nullptr, "en_US.UTF-8", Language::Chinese},
        {"C.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", Language::English},  // LC_ALL first
        {"", "zh_CN.GB18030", "en_US.UTF-8", Language::Chinese},       // empty: not set
        {nullptr, "en_US.UTF-8", "zh_CN.UTF-8", Language::English},
        {nullptr, nullptr, "zh_SG.UTF-8", Language::Chinese},
        {nullptr, nullptr, "zh", Language::Chinese},
        {nullptr, nullptr, "zu_ZA.UTF-8", Language::English},
        {nullptr, nullptr, "POSIX", Language::English},
    };
    // The values are passed directly, so this test does not touch the environment.
    for (const Case& c : cases)
        EXPECT_EQ(languageFor(c.lcAll, c.lcMessages, c.lang), c.language)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
            << (c.lang ? c.lang : "-");
}

// Every message of the program the console can be given has its English,
// and the Chinese run shows the program's own words unchanged.
TEST(ConsoleLanguage, ProgramMessagesInTheRunsLanguage) {
    // Each entry pairs program text, as the program produces it, with the outcome that may pick
    // its English wording.
    std::vector<std::pair<std::string, Outcome>> messages;
    for (const char* text :
         {SessionText::kPathInvalid, SessionText::kChecking, SessionText::kLocalCheck,
          SessionText::kFinished, SessionText::kNetworkQuestion, SessionText::kAlreadyRunning,
          SessionText::kFolderUnsafe, SessionText::kStopping, SessionText::kAskingServer,
          StartupText::kSocketFailed, StartupText::kNoNetwork, StartupText::kCertificateMissing,
          StartupText::kApplicationRunning, StartupText::kCreateFolderFailed,
          StartupText::kLaunchFailed, StartupText::kTakeoverRenameFailed,
          StartupText::kDirectCaption, InstallerText::kCreateFailed})
        messages.push_back({text, Outcome{}});
    messages.push_back({versionCheckText(-kErrorInvalidInput, 0), Outcome::engine(-2)});
    // Codes -19 to 19 cover every engine code of either sign, and the picture-failure text is
    // tried with both errorText columns.
    for (int code = -19; code <= 19; ++code) {
        messages.push_back({errorText(code, 1), Outcome::engine(code)});
        for (unsigned column : {0u, 1u}) {
            // snprintf truncates at 512 bytes, so an overlong message cannot overrun the buffer.
            char text[512];
            std::snprintf(text, sizeof text, StartupText::kPictureFailed, code,
                          errorText(code, column));
            messages.push_back({text, Outcome::engine(code)});
        }
    }
    // The English result must be pure ASCII (bytes below 0x80), which shows each message got a
    // translation rather than passing through untranslated. The Chinese result must equal the
    // plain conversion of the same bytes.
    for (const auto& [gbk, outcome] : messages) {
        const std::string english = programText(Language::English, gbk, outcome);
        EXPECT_TRUE(std::all_of(english.begin(), english.end(), [](char c) {
            return (unsigned char)c < 0x80;
        })) << english;
        EXPECT_EQ(programText(Language::Chinese, gbk, outcome), Terminal::fromGbk(gbk));
    }
    // The engine code chooses the wording: -12 is expected to read "Invalid file.".
    EXPECT_EQ(programText(Language::English, errorText(-12, 1), Outcome::engine(-12)),
              "Invalid file.");
    // An answer that is not the update server's is said as such, not as
    // "Invalid input value.".
    EXPECT_EQ(programText(Language::English, versionCheckText(-kErrorInvalidInput, 0),
                          Outcome::engine(-kErrorInvalidInput))
                  .rfind("The answer did not come from the update server", 0),
              0u);
    // A path has no language.
    EXPECT_EQ(programText(Language::English, "/home/u/needInfo.lst", {}), "/home/u/needInfo.lst");
}

// The notice at a terminal has nothing to click, in either language.
TEST(ConsoleLanguage, CertificateNoticeSaysWhatToDoAtATerminal) {
    // With asked true the notice tells the user to press Enter; otherwise it names
    // VEXA_TRUST_ROOT.
    for (bool asked : {true, false}) {
        const std::string english = certificateNotice(Language::English, asked);
        const std::string chinese = certificateNotice(Language::Chinese, asked);
        EXPECT_EQ(english.find("click"), std::string::npos);
        EXPECT_EQ(chinese.find("点击"), std::string::npos);
        EXPECT_EQ(chinese.find("确定"), std::string::npos);
        EXPECT_NE(english.find(asked ? "press Enter" : "VEXA_TRUST_ROOT"), std::string::npos);
        EXPECT_NE(chinese.find(asked ? "回车键" : "VEXA_TRUST_ROOT"), std::string::npos);
        // rfind(x, 0) == 0 is a starts-with test: the Chinese notice must open with the greeting.
        EXPECT_EQ(chinese.rfind(u8"尊敬的用户您好：", 0), 0u) << chinese;
    }
}

// Without a terminal a line says each tenth reached, 10 to 100, once, even
// when the progress jumps over some; 100 is the finished status's.
TEST(ConsoleProgress, PlainLinesAtEveryTenth) {
    struct Case {
        const char* name;
        std::vector<int> positions;  // the session's download percentages, then the end
        Language language;
        std::vector<std::string> lines;  // after the checking line
    };
    const std::vector<std::string> everyTenth = {"[progress] Downloading files... progress: 10%",
                                                 "[progress] Downloading files... progress: 20%",
                                                 "[progress] Downloading files... progress: 30%",
                                                 "[progress] Downloading files... progress: 40%",
                                                 "[progress] Downloading files... progress: 50%",
                                                 "[progress] Downloading files... progress: 60%",
                                                 "[progress] Downloading files... progress: 70%",
                                                 "[progress] Downloading files... progress: 80%",
                                                 "[progress] Downloading files... progress: 90%",
                                                 "[status] Download complete... progress: 100%"};
    // Steps of 7 run 0, 7, 14 … 98 and mostly fall between tenths, yet every tenth must still get
    // exactly one line.
    std::vector<int> steps;
    for (int percent = 0; percent < 100; percent += 7) steps.push_back(percent);
    // "jumps" goes back from 31 to 30 and must not repeat 30%. The empty run must still print all
    // ten lines, so the view fills in tenths it never saw; the Chinese run with only 45 checks the
    // same in the other language.
    const Case cases[] = {
        {"steps of 7", steps, Language::English, everyTenth},
        {"jumps", {0, 31, 30, 63, 64, 99, 100}, Language::English, everyTenth},
        {"straight to the end", {}, Language::English, everyTenth},
        {"Chinese as the window",
         {45},
         Language::Chinese,
         {"[progress] 文件正在下载中……进度：10%", "[progress] 文件正在下载中……进度：20%",
          "[progress] 文件正在下载中……进度：30%", "[progress] 文件正在下载中……进度：40%",
          "[progress] 文件正在下载中……进度：50%", "[progress] 文件正在下载中……进度：60%",
          "[progress] 文件正在下载中……进度：70%", "[progress] 文件正在下载中……进度：80%",
          "[progress] 文件正在下载中……进度：90%", "[status] 下载已经完成……进度：100%"}},
    };
    for (const Case& c : cases) {
        // Both Terminal flags are false here, and the view writes plain lines to stderr, which
        // CaptureStderr collects.
        Terminal terminal(false, false, c.language);
        ConsoleProgressView view(terminal, kRunUpdate);
        ::testing::internal::CaptureStderr();
        view.setStatusText(SessionText::kLocalCheck);
        // Sending the same status twice must produce only one line.
        view.setStatusText(SessionText::kLocalCheck);  // unchanged: not repeated
        for (int percent : c.positions) {
            char text[128];
            // The bar position is set before the status text, as the session orders them.
            std::snprintf(text, sizeof text, SessionText::kDownloading, percent);
            view.setBarPosition(percent);
            view.setStatusText(text);
            // A resumed task checks its download folder after the first
            // progress: still the one check to the user.
            view.setStatusText(SessionText::kLocalCheck);
        }
        // Only the finished status after position 100 may produce the "[status] … 100%" line
        // instead of a progress line.
        view.setBarPosition(100);
        view.setStatusText(SessionText::kFinished);
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        // Splits on newlines; any trailing text without a newline is dropped.
        for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(err.substr(at, end - at));
        // ASSERT stops the case here, so front() is never called on an empty vector.
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.front(), c.language == Language::English
                                     ? "[status] Checking local files..."
                                     : "[status] 本地文件检测中……")
            << c.name;
        // Everything after the single checking line must match, which proves the repeated
        // kLocalCheck calls added no lines.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines) << c.name;
    }
}
