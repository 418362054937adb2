/*
 * Tests the startup sequence by running CvexaApp against a FakeEnvironment and comparing the
 * ordered event strings that the environment records with the expected lists. Pure helpers are
 * also tested directly: deriveProgramIdentity splits a module path, chooseRole picks a role,
 * logFolderOf picks a log folder, and fetchPicture retries picture downloads. The helper run
 * builds the app, expects InitInstance to return false, and copies the app's context into the
 * file-level lastContext so a test can check what was learnt. takeoverEnv and updateEnv give the
 * two baseline environments that most cases then adjust.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "fake_environment.h"
#include "startup/product.h"
#include "startup/startup_sequence.h"

namespace fs = std::filesystem;
using namespace Vexa;
using VexaTest::FakeEnvironment;
using Events = std::vector<std::string>;

namespace {

// The trailing slash matters: expected paths are built as kDir + "KX.exe" and similar, and must
// match the program directory, which ProgramIdentity keeps with its trailing slash.
const std::string kDir = "/opt/vexa/";

// What the last run had learnt when it ended.
RunContext lastContext;

// Every startup path tested here makes InitInstance return false. The context is copied after
// InitInstance returns, so it shows the state at the end of the run, not at the start.
Events run(FakeEnvironment& env) {
    // The app gets the same configured update URL that checkLine puts into the expected "check"
    // event, so the two always agree.
    CvexaApp app(env, RunContext{configuredUpdateCheckUrl()});
    EXPECT_FALSE(app.InitInstance());
    lastContext = app.context();
    return env.events;
}

// Builds the expected version-check event, in which only the installed version and the user vary.
// For example, checkLine(41, "bob") gives "check <url> curVer=41 prd=RNVEXA chn=7 uid=bob".
std::string checkLine(int curVer, const std::string& uid) {
    return "check " + configuredUpdateCheckUrl() + " curVer=" + std::to_string(curVer) +
           " prd=RNVEXA chn=7 uid=" + uid;
}

// The certificate event names the program folder without its trailing slash, which is the folder
// field shown in the ProgramIdentity cases.
const char* const kCert = "certificate /opt/vexa rnqu_root_ca.crt";
const char* const kRelease = "check-release /opt/vexa/ https://up/ https://up/pkg42/file.lst";

}  // namespace

// Each row gives the directory with a trailing slash, the folder without it, the file name, and
// the base name with only the last extension removed. "/a.b/OstrelKX.exe" shows that a dot in the
// directory is ignored. "/setup.v2.exe" yields an empty folder and base "setup.v2".
TEST(ProgramIdentity, DerivedFromModulePathAndCommandLine) {
    struct Case {
        const char* module;
        const char* dir;
        const char* folder;
        const char* file;
        const char* base;
    } cases[] = {
        {"/opt/vexa/KX.exe", "/opt/vexa/", "/opt/vexa", "KX.exe", "KX"},
        {"/home/u/dl/vexa-setup", "/home/u/dl/", "/home/u/dl", "vexa-setup", "vexa-setup"},
        {"/a.b/OstrelKX.exe", "/a.b/", "/a.b", "OstrelKX.exe", "OstrelKX"},
        {"/setup.v2.exe", "/", "", "setup.v2.exe", "setup.v2"},
    };
    for (const Case& c : cases) {
        // The command line is passed through unchanged into commandLine.
        ProgramIdentity id = deriveProgramIdentity(c.module, "x y");
        EXPECT_EQ(id.programDir, c.dir) << c.module;
        EXPECT_EQ(id.folder, c.folder) << c.module;
        EXPECT_EQ(id.fileName, c.file) << c.module;
        EXPECT_EQ(id.baseName, c.base) << c.module;
        EXPECT_EQ(id.commandLine, "x y");
    }
}

// Update is chosen whenever the base name is exactly "KX", whatever the extension or arguments.
// Takeover needs base "OstrelKX" and arguments exactly "KXStart". Any case difference, trailing
// space or extra word falls back to Install, as "KXStart " and "KXStart x" show.
TEST(StartRole, ChosenByExactNamesAndArgument) {
    struct Case {
        const char* file;
        const char* base;
        const char* args;
        StartRole role;
    } cases[] = {
        {"KX.exe", "KX", "", StartRole::Update},
        {"KX.exe", "KX", "KXStart", StartRole::Update},
        {"KX", "KX", "", StartRole::Update},
        {"KX.bin", "KX", "", StartRole::Update},
        {"kx.exe", "kx", "", StartRole::Install},
        {"KX.EXE", "KX", "", StartRole::Update},  // base name still "KX"
        {"OstrelKX.exe", "OstrelKX", "KXStart", StartRole::Takeover},
        {"OstrelKX", "OstrelKX", "KXStart", StartRole::Takeover},
        {"OstrelKX.exe", "OstrelKX", "", StartRole::Install},
        {"OstrelKX.exe", "OstrelKX", "kxstart", StartRole::Install},
        {"OstrelKX.exe", "OstrelKX", "KXStart ", StartRole::Install},
        {"OstrelKX.exe", "OstrelKX", "KXStart x", StartRole::Install},
        {"ostrelkx.exe", "ostrelkx", "KXStart", StartRole::Install},
        {"vexa_setup.exe", "vexa_setup", "KXStart", StartRole::Install},
    };
    // The arguments are printed inside quotes so that a failing case with a trailing space can be
    // told apart.
    for (const Case& c : cases)
        EXPECT_EQ(chooseRole(c.file, c.base, c.args), c.role) << c.file << " '" << c.args << "'";
}

// The installer, started from a downloads folder, keeps its log in the
// user's state folder; the installation's programs keep theirs beside
// them, whatever folder they are started from.
TEST(StartupSequence, TheInstallerLogsIntoTheUsersStateFolder) {
    // The process id makes the state folder unique per test process, so parallel runs do not share
    // it.
    const std::filesystem::path state =
        std::filesystem::temp_directory_path() / ("vexa-state-" + std::to_string(::getpid()));
    // The old value is copied into a string before setenv, because the pointer returned by getenv
    // may no longer be valid after the environment changes.
    const char* before = std::getenv("XDG_STATE_HOME");
    const std::string kept = before ? before : "";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    // The installer's expected log folder is "vexa" under XDG_STATE_HOME. Programs inside the
    // installation expect their own directory, with its trailing slash, instead.
    const std::string own = (state / "vexa").string();
    for (const auto& [module, folder] : std::vector<std::pair<std::string, std::string>>{
             {"/home/u/Downloads/vexa-setup", own},
             {"/home/u/Downloads/VEXA_setup(1).exe", own},
             {"/opt/vexa/KX.exe", "/opt/vexa/"},
             {"/opt/vexa/OstrelKX.exe", "/opt/vexa/"}})
        EXPECT_EQ(Vexa::logFolderOf(module), folder) << module;
    // After the calls above, the state folder exists with owner-only read, write and execute
    // permissions. Masking with perms::all ignores any bits outside the permission set.
    EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The variable is restored, or removed if it was unset before, so later tests see the
    // environment as it was; then the temporary folder is deleted.
    if (before)
        ::setenv("XDG_STATE_HOME", kept.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(state);
}

// The order of the checks is fixed by what each run records. A framework failure ends the run
// before anything else. A dead network ends it before the certificate check, so no certificate
// event appears. A certificate result of 0 ends it right after the certificate event.
TEST(StartupSequence, EndsEarlyWithoutSocketsNetworkOrCertificate) {
    {
        FakeEnvironment env;
        env.frameworkOk = false;
        EXPECT_EQ(run(env), Events({"framework: Windows 套接字初始化失败。"}));
    }
    {
        // Not even the installed application is started without a network.
        FakeEnvironment env;
        env.networkAlive = false;
        EXPECT_EQ(run(env), Events({"direct: 貌似网络出问题啦……请检查网络连接！"}));
    }
    {
        FakeEnvironment env;
        env.certificateResult = 0;
        EXPECT_EQ(run(env), Events({kCert,
                                    "framework: 我公司签发的安全证书未正常安装，为保证客户安全，"
                                    "不提供以下下载服务！谢谢。"}));
    }
}

// In the install role the certificate is looked up in the module's own folder ("/dl" here). A
// result of -1 goes on like 1, and a running application ends the run with a direct message
// instead of the installer window. "OstrelKX.exe" without "KXStart" is in the Install role.
TEST(StartupSequence, InstallRole) {
    struct Case {
        const char* module;
        const char* args;
        bool running;
        int certificate;
        Events expected;
    } cases[] = {
        {"/dl/vexa_setup.exe",
         "",
         false,
         1,
         {"certificate /dl rnqu_root_ca.crt", "window installer"}},
        // A store that cannot be searched at the end counts as success.
        {"/dl/vexa_setup.exe",
         "",
         false,
         -1,
         {"certificate /dl rnqu_root_ca.crt", "window installer"}},
        {"/dl/kx.exe", "", false, 1, {"certificate /dl rnqu_root_ca.crt", "window installer"}},
        {"/dl/vexa_setup.exe",
         "",
         true,
         1,
         {"certificate /dl rnqu_root_ca.crt",
          "direct: Vexa软件正在运行，请您关闭Vexa软件，再进行安装或升级，谢谢哦！"}},
        // Started as the main application without its argument: finds itself.
        {"/opt/vexa/OstrelKX.exe",
         "",
         true,
         1,
         {kCert, "direct: Vexa软件正在运行，请您关闭Vexa软件，再进行安装或升级，谢谢哦！"}},
    };
    for (Case& c : cases) {
        FakeEnvironment env;
        env.module = c.module;
        env.arguments = c.args;
        env.applicationRunning = c.running;
        env.certificateResult = c.certificate;
        EXPECT_EQ(run(env), c.expected) << c.module;
        // The install role never reads the user or the installed version, so the context keeps its
        // empty user name and version 0.
        EXPECT_TRUE(lastContext.userName.empty());
        EXPECT_EQ(lastContext.installedVersion, 0);
    }
}

namespace {

// Takeover baseline: "KXStart" with base "OstrelKX" selects Takeover. A check result of 1 leads on
// to the release steps, whereas TakeoverEndings shows that 0 means up to date. The expected check
// uses curVer=0, so the installed version 41 is never read.
FakeEnvironment takeoverEnv() {
    FakeEnvironment env;
    env.module = kDir + "OstrelKX.exe";
    env.arguments = "KXStart";
    env.userName = "alice";
    env.installed = {41, "4.1"};  // must not be read in this role
    env.check = {1, 42, "https://up/", "pkg42", "https://up/pkg42/file.lst"};
    return env;
}

// Update baseline: base "KX" selects Update. Its tmp directory already exists, so the
// equal-version path needs no "mkdirs" event unless a case clears env.directories.
FakeEnvironment updateEnv() {
    FakeEnvironment env;
    env.module = kDir + "KX.exe";
    env.userName = "bob";
    env.installed = {41, "4.1"};
    env.check = {1, 42, "https://up/", "pkg42", "https://up/pkg42/file.lst"};
    env.directories = {kDir + "tmp"};
    return env;
}

}  // namespace

// A full takeover run downloads both pictures even though both exist, then deletes the upgrade
// copy and the old KX.exe, and renames itself to KX.exe. The notes window opens with mode=0, where
// the update role uses mode=1.
TEST(StartupSequence, TakeoverWithNewerVersionRenamesAndShowsNotes) {
    FakeEnvironment env = takeoverEnv();
    env.files = {kDir + "upgrade/KX.exe", kDir + "shuoming.bmp", kDir + "play.gif"};
    EXPECT_EQ(run(env), Events({kCert, "read-user /opt/vexa/custom.xml",
                                "need-info /opt/vexa/needInfo.lst user=alice version=0 text=",
                                checkLine(0, "alice"), kRelease,
                                // fetched even though both exist, before the rename
                                "download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
                                "download https://up/SJSM/play.gif -> /opt/vexa/play.gif",
                                "delete /opt/vexa/upgrade/KX.exe", "delete /opt/vexa/KX.exe",
                                "rename /opt/vexa/OstrelKX.exe -> /opt/vexa/KX.exe",
                                "window notes folder=/opt/vexa/ base=https://up/ pkg=pkg42 "
                                "list=https://up/pkg42/file.lst mode=0"}));
}

// All endings share the head built below, up to the version check. A check result of 0, -11 or -2
// ends with a message and no release step. In "rename fails", "delete /opt/vexa/upgrade/KX.exe" is
// missing while "delete /opt/vexa/KX.exe" stays: env.files is empty here, and the upgrade copy is
// deleted only when it is listed there.
TEST(StartupSequence, TakeoverEndings) {
    struct Case {
        const char* name;
        int checkResult;
        bool renameOk;
        std::deque<int> pictureCodes;
        Events tail;  // events after the version check
    } cases[] = {
        {"up to date", 0, true, {}, {"framework: 正常"}},
        {"server unreachable", -11, true, {}, {"framework: 网络通讯出错."}},
        // A network's login page in place of the answer is said as such.
        {"unreadable answer",
         -2,
         true,
         {},
         {"framework: "
          "收到的回答不是来自更新服务器（可能是网络的登录页面）。请先登录网络或检查网络设"
          "置，然后重试。"}},
        {"rename fails",
         1,
         false,
         {},
         {kRelease, "download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "download https://up/SJSM/play.gif -> /opt/vexa/play.gif", "delete /opt/vexa/KX.exe",
          "rename /opt/vexa/OstrelKX.exe -> /opt/vexa/KX.exe",
          "framework: 升级准备失败：无法替换程序文件，请关闭Vexa软件后重试！"}},
        // The program keeps the main application's name: nothing renamed.
        {"picture fails",
         1,
         true,
         {11},
         {kRelease, "download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "framework: 请联系客服人员协助解决！错误码 = 11 ; 网络通讯出错."}},
    };
    // Each case starts from a fresh takeoverEnv. Only the notes picture gets download codes, so in
    // "picture fails" the animation is never reached and no rename follows the failure.
    for (Case& c : cases) {
        FakeEnvironment env = takeoverEnv();
        env.check.result = c.checkResult;
        env.renameOk = c.renameOk;
        if (!c.pictureCodes.empty())
            env.downloadCodes["https://up/SJSM/shuoming.bmp"] = c.pictureCodes;
        Events events = run(env);
        Events head = {
            kCert, "read-user /opt/vexa/custom.xml",
            "need-info /opt/vexa/needInfo.lst user=alice version=0 text=", checkLine(0, "alice")};
        head.insert(head.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(events, head) << c.name;
    }
}

// Each attempt takes the next queued code, and a queue of one code produces six attempts, which is
// the limit. Success is 0. After the attempts run out, codes 14, 6, 13 and 16 still return true
// with no message, while 11 and 15 return false with an error. Code 12 stops after the attempt it
// arrives on and logs a refusal, but no delete is recorded. For example, {14, 14, 12} gives three
// attempts and then the log line.
TEST(FetchPicture, RetriesAndTreatsMissingPicturesAsOptional) {
    struct Case {
        std::deque<int> codes;
        int attempts;
        bool ok;
        const char* message;
    } cases[] = {
        {{0}, 1, true, nullptr},
        {{11, 11, 0}, 3, true, nullptr},
        {{14}, 6, true, nullptr},
        {{6}, 6, true, nullptr},
        {{13}, 6, true, nullptr},
        {{16}, 6, true, nullptr},
        {{11, 11, 11, 11, 11, 14}, 6, true, nullptr},  // the last code decides
        // 12: larger than the release names; the same bytes would come
        // again, so it is asked once, and none is kept, none is shown.
        {{12},
         1,
         true,
         "log: Picture u refused, it is larger than the release names: not kept, not shown"},
        {{14, 14, 12},
         3,
         true,
         "log: Picture u refused, it is larger than the release names: not kept, not shown"},
        {{14, 14, 14, 14, 14, 11},
         6,
         false,
         "framework: 请联系客服人员协助解决！错误码 = 11 ; 网络通讯出错."},
        {{15},
         6,
         false,
         "framework: 请联系客服人员协助解决！错误码 = 15 ; HTTP服务器报错(返回200以外的值)."},
    };
    for (Case& c : cases) {
        FakeEnvironment env;
        env.downloadCodes["u"] = c.codes;
        EXPECT_EQ(fetchPicture(env, "/p", "u"), c.ok);
        // Every attempt records the same download event, so the expected list is that event
        // repeated "attempts" times, followed by the optional message.
        Events expected(size_t(c.attempts), "download u -> /p");
        if (c.message) expected.push_back(c.message);
        EXPECT_EQ(env.events, expected);
    }
    // What arrives is no picture: asked once, logged, not kept.
    FakeEnvironment env;
    env.servedNonPictures = {"u"};
    EXPECT_TRUE(fetchPicture(env, "/p", "u"));
    EXPECT_EQ(
        env.events,
        Events({"download u -> /p",
                "log: Picture u refused, it is not a picture: not kept, not shown", "delete /p"}));
}

// For each picture the update role chooses between "download" and "refresh". A picture that is
// missing, has a ".download_cfg" record beside it, or is listed in badPictures (empty on disk) is
// downloaded. A picture that is present and intact is refreshed.
TEST(StartupSequence, UpdateWithNewerVersionFetchesMissingPictures) {
    struct Case {
        const char* name;
        std::set<std::string> files;
        Events downloads;
        // Defaults to empty, so only the "one empty" case needs to list it.
        std::set<std::string> badPictures = {};
    } cases[] = {
        {"none present",
         {},
         {"download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "download https://up/SJSM/play.gif -> /opt/vexa/play.gif"}},
        // Kept pictures without a signed digest: the server is asked
        // whether they changed (the next version's notes are not the last's).
        {"both present",
         {kDir + "shuoming.bmp", kDir + "play.gif"},
         {"refresh https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "refresh https://up/SJSM/play.gif -> /opt/vexa/play.gif"}},
        // An interrupted transfer left its record beside the picture.
        {"one half-fetched",
         {kDir + "shuoming.bmp", kDir + "play.gif", kDir + "play.gif.download_cfg"},
         {"refresh https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "download https://up/SJSM/play.gif -> /opt/vexa/play.gif"}},
        // A transfer that failed before its first byte left an empty file.
        {"one empty",
         {kDir + "shuoming.bmp", kDir + "play.gif"},
         {"download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "refresh https://up/SJSM/play.gif -> /opt/vexa/play.gif"},
         {kDir + "shuoming.bmp"}},
    };
    for (Case& c : cases) {
        FakeEnvironment env = updateEnv();
        env.files = c.files;
        env.badPictures = c.badPictures;
        Events expected = {kCert,
                           "read-user /opt/vexa/custom.xml",
                           "read-version /opt/vexa/file.lst",
                           "need-info /opt/vexa/needInfo.lst user=bob version=41 text=4.1",
                           checkLine(41, "bob"),
                           kRelease};
        expected.insert(expected.end(), c.downloads.begin(), c.downloads.end());
        expected.push_back(
            "window notes folder=/opt/vexa/ base=https://up/ pkg=pkg42 "
            "list=https://up/pkg42/file.lst mode=1");
        EXPECT_EQ(run(env), expected) << c.name;
        // Unlike the install and takeover roles, the update role reads the installed version and
        // the user name into the context.
        EXPECT_EQ(lastContext.installedVersion, 41);
        EXPECT_EQ(lastContext.installedVersionText, "4.1");
        EXPECT_EQ(lastContext.userName, "bob");
    }
}

// A release with a SHA-256 index names the pictures it offers: only those
// are fetched, no further than their size, and kept only with their bytes.
TEST(StartupSequence, UpdateShowsOnlyThePicturesTheReleaseNames) {
    // Three different 64-character digests. "notes" is the digest the index names for the notes
    // picture; "other" differs from it, so it never matches.
    const std::string notes(64, 'a'), other(64, 'b'), animation(64, 'c');
    struct Case {
        const char* name;
        std::map<std::string, std::string> onDisk;  // path -> SHA-256
        std::string servedNotes;                    // SHA-256 of what the server sends
        Events events;
        std::set<std::string> kept;
    } cases[] = {
        {"both as named", {{kDir + "shuoming.bmp", notes}}, notes, {}, {kDir + "shuoming.bmp"}},
        // The previous version's notes: fetched again, within the named size.
        {"notes of another version",
         {{kDir + "shuoming.bmp", other}},
         notes,
         {"download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp"},
         {kDir + "shuoming.bmp"}},
        // What arrives is not the release's picture: not kept, not shown.
        {"server sends other notes",
         {},
         other,
         {"download https://up/SJSM/shuoming.bmp -> /opt/vexa/shuoming.bmp",
          "log: Picture https://up/SJSM/shuoming.bmp refused, its SHA-256 is not the one the "
          "release names: not kept, not shown",
          "delete /opt/vexa/shuoming.bmp"},
         {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment env = updateEnv();
        auto index = std::make_shared<Vexa::ReleaseIndex>();
        // The index offers only "shuoming.bmp", with size 5000. "play.gif" is put on disk in every
        // case and is expected to be deleted, because the release does not name it.
        index->pictures["shuoming.bmp"] = {notes, 5000};  // play.gif: not offered
        auto release = std::make_shared<Vexa::AcceptedRelease>();
        release->index = index;
        env.release = release;
        // Each entry becomes a present file together with the digest that the fake reports for it.
        for (const auto& [path, digest] : c.onDisk) {
            env.files.insert(path);
            env.digests[path] = digest;
        }
        env.files.insert(kDir + "play.gif");  // an animation the release does not offer
        // This decides the digest of whatever a download of the notes picture produces, which is
        // then compared with the index.
        env.servedDigests["https://up/SJSM/shuoming.bmp"] = c.servedNotes;
        Events expected = {kCert,
                           "read-user /opt/vexa/custom.xml",
                           "read-version /opt/vexa/file.lst",
                           "need-info /opt/vexa/needInfo.lst user=bob version=41 text=4.1",
                           checkLine(41, "bob"),
                           kRelease};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        expected.push_back("delete /opt/vexa/play.gif");
        expected.push_back(
            "window notes folder=/opt/vexa/ base=https://up/ pkg=pkg42 "
            "list=https://up/pkg42/file.lst mode=1");
        EXPECT_EQ(run(env), expected);
        // The size bound is recorded only when a download happened. In "both as named" the notes
        // picture matches and nothing is fetched.
        if (!c.events.empty()) {
            EXPECT_EQ(env.downloadBounds["https://up/SJSM/shuoming.bmp"], 5000);
        }
        // Afterwards only the notes picture remains, and only if its digest matches the index.
        // "play.gif" is always gone.
        EXPECT_EQ(env.files, c.kept);
    }
    // Without an index a picture is bounded by the largest a picture may be.
    FakeEnvironment env = updateEnv();
    run(env);
    EXPECT_EQ(env.downloadBounds["https://up/SJSM/play.gif"], Vexa::kMaxPictureBytes);
}

// Failure code 3 on the notes picture puts an error message after its attempts. The animation is
// still downloaded afterwards, and the notes window is still the last event.
TEST(StartupSequence, UpdatePictureFailureIsShownAndTheNotesStillOpen) {
    FakeEnvironment env = updateEnv();
    env.downloadCodes["https://up/SJSM/shuoming.bmp"] = {3};
    Events events = run(env);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3],
              "framework: 请联系客服人员协助解决！错误码 = 3 ; 打开文件失败");
    EXPECT_EQ(events[events.size() - 2], "download https://up/SJSM/play.gif -> /opt/vexa/play.gif");
    EXPECT_EQ(events.back().rfind("window notes", 0), 0u);
}

// With no newer version, the target is compared with the installed 41. An equal target (41) runs
// set-path and the local file check. A lower target (40) launches at once, even with a damaged
// result of 5. A local result of -11 counts as intact. A positive result fetches the repair
// pictures and opens an autostart progress window. -18 shows the refusal and then launches.
TEST(StartupSequence, UpdateWithoutNewerVersion) {
    const std::string head[] = {
        kCert, "read-user /opt/vexa/custom.xml", "read-version /opt/vexa/file.lst",
        "need-info /opt/vexa/needInfo.lst user=bob version=41 text=4.1", checkLine(41, "bob")};
    // The last field is the tmp directory, which must exist or be created before set-path runs.
    const std::string setPath =
        "set-path /opt/vexa/ https://up/ pkg42 https://up/pkg42/file.lst /opt/vexa/tmp";
    struct Case {
        const char* name;
        int result;
        int32_t target;
        bool tmpExists;
        bool mkdirsOk;
        int damaged;
        bool launchOk;
        Events tail;
    } cases[] = {
        {"intact", 0, 41, true, true, 0, true, {setPath, "check-local", "launch /opt/vexa/"}},
        {"list unavailable",
         0,
         41,
         true,
         true,
         -11,
         true,
         {setPath, "check-local", "launch /opt/vexa/"}},
        {"damaged",
         0,
         41,
         true,
         true,
         2,
         true,
         {setPath, "check-local", "download https://up/SJSM/xiufu.bmp -> /opt/vexa/xiufu.bmp",
          "download https://up/SJSM/play.gif -> /opt/vexa/play.gif",
          "window progress folder=/opt/vexa/ base=https://up/ pkg=pkg42 "
          "list=https://up/pkg42/file.lst mode=1 autostart"}},
        {"tmp created",
         0,
         41,
         false,
         true,
         0,
         true,
         {"mkdirs /opt/vexa/tmp", setPath, "check-local", "launch /opt/vexa/"}},
        {"tmp not creatable",
         0,
         41,
         false,
         false,
         0,
         true,
         {"mkdirs /opt/vexa/tmp",
          "framework: 创建路径失败，请用管理员权限启动程序或者更换安装目录！"}},
        {"server older", 0, 40, true, true, 5, true, {"launch /opt/vexa/"}},
        {"launch fails",
         0,
         40,
         true,
         true,
         0,
         false,
         {"launch /opt/vexa/", "framework: 启动程序失败！"}},
        {"no network", -10, 0, true, true, 0, true, {"launch /opt/vexa/"}},
        {"server unreachable", -11, 0, true, true, 0, true, {"launch /opt/vexa/"}},
        // A server that refuses (503 while down for maintenance) is said,
        // and the installed version still starts.
        {"server refuses",
         -15,
         0,
         true,
         true,
         0,
         true,
         {"framework: HTTP服务器报错(返回200以外的值).", "launch /opt/vexa/"}},
        // An answer without a known line (a captive portal) is said to be
        // someone else's page, and never keeps the user from the installed
        // version.
        {"unreadable answer",
         -2,
         0,
         true,
         true,
         0,
         true,
         {"framework: "
          "收到的回答不是来自更新服务器（可能是网络的登录页面）。请先登录网络或检查网络设"
          "置，然后重试。",
          "launch /opt/vexa/"}},
        {"other failure", -4, 0, true, true, 0, true, {"framework: 无效数据", "launch /opt/vexa/"}},
        // A refused release (a weaker URL in the answer) is said, and the
        // installed version still starts.
        {"answer refused",
         -18,
         0,
         true,
         true,
         0,
         true,
         {"framework: 更新包未通过签名校验，已拒绝安装。", "launch /opt/vexa/"}},
        {"repair list refused",
         0,
         41,
         true,
         true,
         -18,
         true,
         {setPath, "check-local", "framework: 更新包未通过签名校验，已拒绝安装。",
          "launch /opt/vexa/"}},
    };
    // A case without tmp clears env.directories, so the run records "mkdirs". If that fails, the
    // run ends with an error and never launches.
    for (Case& c : cases) {
        FakeEnvironment env = updateEnv();
        env.check.result = c.result;
        env.check.target = c.target;
        if (!c.tmpExists) env.directories.clear();
        env.makeDirectoriesOk = c.mkdirsOk;
        env.localFilesResult = c.damaged;
        env.launchOk = c.launchOk;
        Events expected(std::begin(head), std::end(head));
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(run(env), expected) << c.name;
    }
}

// A newer release that is not the maker's never locks the user out: in the
// update role the installed version starts, in the takeover role the
// program keeps the main application's place; nothing is fetched.
TEST(StartupSequence, RefusedReleaseNeverLocksTheUserOut) {
    // Release result 18 is a refusal and shows its message. Result 11 is silent in the update role
    // but shows the network message in the takeover role. In all four cases the last events are
    // checked, and no event anywhere may start with download, rename or window.
    const char* const refused = "framework: 更新包未通过签名校验，已拒绝安装。";
    struct Case {
        const char* name;
        bool takeover;
        int release;
        Events tail;
    } cases[] = {
        {"update, refused", false, 18, {kRelease, refused, "launch /opt/vexa/"}},
        {"update, list unreachable", false, 11, {kRelease, "launch /opt/vexa/"}},
        {"takeover, refused", true, 18, {kRelease, refused}},
        {"takeover, list unreachable", true, 11, {kRelease, "framework: 网络通讯出错."}},
    };
    for (Case& c : cases) {
        FakeEnvironment env = c.takeover ? takeoverEnv() : updateEnv();
        env.releaseResult = c.release;
        Events events = run(env);
        ASSERT_GE(events.size(), c.tail.size()) << c.name;
        // Only the tail is compared, because the head already matches the baseline runs above.
        EXPECT_EQ(Events(events.end() - long(c.tail.size()), events.end()), c.tail) << c.name;
        for (const std::string& e : events) {
            // rfind with position 0 finds the text only at the very start, so each of these checks
            // is a prefix test.
            EXPECT_EQ(e.rfind("download", 0), std::string::npos) << c.name;
            EXPECT_EQ(e.rfind("rename", 0), std::string::npos) << c.name;
            EXPECT_EQ(e.rfind("window", 0), std::string::npos) << c.name;
        }
    }
}

TEST(StartupSequence, AnswerWithoutTargetVersionComparesWithZero) {
    // The target starts at 0, so a counted answer without "TargetVersion="
    // meets an installed version 0 as "up to date" and one above 0 as "older".
    FakeEnvironment env = updateEnv();
    // The sixth field is false only in this test. Both installed version and target are 0, so they
    // compare as equal.
    env.check = {0, 0, "https://up/", "p", "l", false};
    env.installed = {0, ""};
    Events events = run(env);
    // "check-local" second from the end shows that the equal-version path ran. The older run keeps
    // the installed version 41 from updateEnv, which is above 0, so it launches at once.
    EXPECT_EQ(events[events.size() - 2], "check-local");
    FakeEnvironment older = updateEnv();
    older.check = {0, 0, "https://up/", "p", "l", false};
    EXPECT_EQ(run(older).back(), "launch /opt/vexa/");
}

// When needInfoOk is false, the event right after need-info (index 3) is a framework message
// naming the needInfo.lst path. The run then goes on, and a check result of -11 still ends in a
// launch.
TEST(StartupSequence, NeedInfoFailureShowsThePathAndGoesOn) {
    FakeEnvironment env = updateEnv();
    env.needInfoOk = false;
    env.check.result = -11;
    Events events = run(env);
    EXPECT_EQ(events[4], "framework: /opt/vexa/needInfo.lst");
    EXPECT_EQ(events.back(), "launch /opt/vexa/");
}
