#include "startup/startup_sequence.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/files.h"
#include "platform/text.h"
#include "startup/product.h"
#include "transfer/error_codes.h"

namespace Vexa {

namespace StartupText {
// Windows 套接字初始化失败。
const char* const kSocketFailed =
    "Windows \xCC\xD7\xBD\xD3\xD7\xD6\xB3\xF5\xCA\xBC\xBB\xAF\xCA\xA7\xB0\xDC\xA1\xA3";
// 貌似网络出问题啦……请检查网络连接！
const char* const kNoNetwork =
    "\xC3\xB2\xCB\xC6\xCD\xF8\xC2\xE7\xB3\xF6\xCE\xCA\xCC\xE2\xC0\xB2\xA1\xAD\xA1\xAD"
    "\xC7\xEB\xBC\xEC\xB2\xE9\xCD\xF8\xC2\xE7\xC1\xAC\xBD\xD3\xA3\xA1";
// 我公司签发的安全证书未正常安装，为保证客户安全，不提供以下下载服务！谢谢。
const char* const kCertificateMissing =
    "\xCE\xD2\xB9\xAB\xCB\xBE\xC7\xA9\xB7\xA2\xB5\xC4\xB0\xB2\xC8\xAB\xD6\xA4\xCA\xE9\xCE\xB4"
    "\xD5\xFD\xB3\xA3\xB0\xB2\xD7\xB0\xA3\xAC\xCE\xAA\xB1\xA3\xD6\xA4\xBF\xCD\xBB\xA7\xB0\xB2"
    "\xC8\xAB\xA3\xAC\xB2\xBB\xCC\xE1\xB9\xA9\xD2\xD4\xCF\xC2\xCF\xC2\xD4\xD8\xB7\xFE\xCE\xF1"
    "\xA3\xA1\xD0\xBB\xD0\xBB\xA1\xA3";
// Vexa软件正在运行，请您关闭Vexa软件，再进行安装或升级，谢谢哦！
const char* const kApplicationRunning =
    "Vexa\xC8\xED\xBC\xFE\xD5\xFD\xD4\xDA\xD4\xCB\xD0\xD0\xA3\xAC\xC7\xEB\xC4\xFA\xB9\xD8\xB1"
    "\xD5Vexa\xC8\xED\xBC\xFE\xA3\xAC\xD4\xD9\xBD\xF8\xD0\xD0\xB0\xB2\xD7\xB0\xBB\xF2\xC9\xFD"
    "\xBC\xB6\xA3\xAC\xD0\xBB\xD0\xBB\xC5\xB6\xA3\xA1";
// 请联系客服人员协助解决！错误码 = %d ; %s
const char* const kPictureFailed =
    "\xC7\xEB\xC1\xAA\xCF\xB5\xBF\xCD\xB7\xFE\xC8\xCB\xD4\xB1\xD0\xAD\xD6\xFA\xBD\xE2\xBE\xF6"
    "\xA3\xA1\xB4\xED\xCE\xF3\xC2\xEB = %d ; %s";
// 创建路径失败，请用管理员权限启动程序或者更换安装目录！
const char* const kCreateFolderFailed =
    "\xB4\xB4\xBD\xA8\xC2\xB7\xBE\xB6\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD3\xC3\xB9\xDC\xC0\xED"
    "\xD4\xB1\xC8\xA8\xCF\xDE\xC6\xF4\xB6\xAF\xB3\xCC\xD0\xF2\xBB\xF2\xD5\xDF\xB8\xFC\xBB\xBB"
    "\xB0\xB2\xD7\xB0\xC4\xBF\xC2\xBC\xA3\xA1";
// 安装目录不安全（属于其他用户，或其他用户可以写入），请更换安装目录！
// (the installation session's words for the same refusal)
const char* const kFolderUnsafe =
    "\xB0\xB2\xD7\xB0\xC4\xBF\xC2\xBC\xB2\xBB\xB0\xB2\xC8\xAB\xA3\xA8\xCA\xF4\xD3\xDA"
    "\xC6\xE4\xCB\xFB\xD3\xC3\xBB\xA7\xA3\xAC\xBB\xF2\xC6\xE4\xCB\xFB\xD3\xC3\xBB\xA7"
    "\xBF\xC9\xD2\xD4\xD0\xB4\xC8\xEB\xA3\xA9\xA3\xAC\xC7\xEB\xB8\xFC\xBB\xBB\xB0\xB2"
    "\xD7\xB0\xC4\xBF\xC2\xBC\xA3\xA1";
// 启动程序失败！
const char* const kLaunchFailed = "\xC6\xF4\xB6\xAF\xB3\xCC\xD0\xF2\xCA\xA7\xB0\xDC\xA3\xA1";
// 升级准备失败：无法替换程序文件，请关闭Vexa软件后重试！
const char* const kTakeoverRenameFailed =
    "\xC9\xFD\xBC\xB6\xD7\xBC\xB1\xB8\xCA\xA7\xB0\xDC\xA3\xBA\xCE\xDE\xB7\xA8\xCC\xE6\xBB\xBB"
    "\xB3\xCC\xD0\xF2\xCE\xC4\xBC\xFE\xA3\xAC\xC7\xEB\xB9\xD8\xB1\xD5Vexa\xC8\xED\xBC\xFE\xBA"
    "\xF3\xD6\xD8\xCA\xD4\xA3\xA1";
// Vexa温馨提示：
const char* const kDirectCaption = "Vexa\xCE\xC2\xDC\xB0\xCC\xE1\xCA\xBE\xA3\xBA";
// 收到的回答不是来自更新服务器（可能是网络的登录页面）。请先登录网络或检查网络设置，然后重试。
const char* const kNotUpdateServer =
    "\xCA\xD5\xB5\xBD\xB5\xC4\xBB\xD8\xB4\xF0\xB2\xBB\xCA\xC7\xC0\xB4\xD7\xD4\xB8\xFC"
    "\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA3\xA8\xBF\xC9\xC4\xDC\xCA\xC7\xCD\xF8\xC2\xE7"
    "\xB5\xC4\xB5\xC7\xC2\xBC\xD2\xB3\xC3\xE6\xA3\xA9\xA1\xA3\xC7\xEB\xCF\xC8\xB5\xC7"
    "\xC2\xBC\xCD\xF8\xC2\xE7\xBB\xF2\xBC\xEC\xB2\xE9\xCD\xF8\xC2\xE7\xC9\xE8\xD6\xC3"
    "\xA3\xAC\xC8\xBB\xBA\xF3\xD6\xD8\xCA\xD4\xA1\xA3";
}  // namespace StartupText

std::string versionCheckText(int result, int64_t now) {
    // An answer without one line of the protocol is someone else's page
    // (a hotel's or a station's login): "invalid input" would send the user
    // looking for a fault of their own.
    if (result == -kErrorInvalidInput) return StartupText::kNotUpdateServer;
    return shownErrorText(result, now);
}

std::string pictureUrl(const std::string& baseUrl, const char* name) {
    // Plain concatenation: the server's BaseURL carries its own separator.
    return baseUrl + kPictureFolder + "/" + name;
}

namespace {

constexpr int kPictureAttempts = 6;

// A release the user is told about: refused as not the maker's, expired,
// or judged by a clock that looks wrong.
bool toldRefusal(int code) {
    return code == kErrorReleaseRefused || code == kErrorReleaseExpired || code == kErrorClockWrong;
}

std::string shownText(int code) {
    return shownErrorText(code, int64_t(std::time(nullptr)));
}

}  // namespace

// Otherwise a half-fetched, emptied, damaged or other version's picture
// would never be fetched again.
bool pictureComplete(StartupEnvironment& env, const std::string& path, const PictureTerms& terms) {
    return terms.offered && env.isUsablePicture(path) && !env.fileExists(path + kStateFileSuffix) &&
           (terms.sha256.empty() || env.fileSha256(path) == terms.sha256);
}

PictureTerms pictureTerms(const AcceptedRelease* release, const char* name) {
    PictureTerms terms;
    if (!release || !release->index) return terms;
    const auto named = release->index->pictures.find(name);
    if (named == release->index->pictures.end() || named->second.size <= 0 ||
        named->second.size > kMaxPictureBytes) {
        terms.offered = false;
        return terms;
    }
    terms.maxBytes = named->second.size;
    terms.sha256 = named->second.sha256;
    return terms;
}

ProgramIdentity deriveProgramIdentity(const std::string& modulePath,
                                      const std::string& commandLine) {
    ProgramIdentity id;
    const size_t slash = modulePath.rfind(platform::kPathSeparator);
    id.programDir = slash == std::string::npos ? std::string() : modulePath.substr(0, slash + 1);
    id.fileName = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
    id.folder =
        id.programDir.empty() ? std::string() : id.programDir.substr(0, id.programDir.size() - 1);
    const size_t dot = id.fileName.rfind('.');
    id.baseName = dot == std::string::npos ? id.fileName : id.fileName.substr(0, dot);
    id.commandLine = commandLine;
    return id;
}

StartRole chooseRole(const std::string& fileName, const std::string& baseName,
                     const std::string& commandLine) {
    if (fileName == kUpdaterFileName || baseName == "KX") return StartRole::Update;
    if ((fileName == kMainAppFileName || baseName == "OstrelKX") && commandLine == kStartArgument)
        return StartRole::Takeover;
    return StartRole::Install;
}

std::string installerLogFolder() {
    return platform::userStateFolder();
}

std::string logFolderOf(const std::string& modulePath) {
    const ProgramIdentity id = deriveProgramIdentity(modulePath, std::string());
    const bool installed = id.fileName == kUpdaterFileName || id.fileName == kMainAppFileName ||
                           id.baseName == "KX" || id.baseName == "OstrelKX";
    return installed ? id.programDir : installerLogFolder();
}

int fetchOptionalFile(const std::function<int()>& attempt, long budgetSeconds) {
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    for (int i = 0; i < kPictureAttempts; ++i) {
        if (i > 0 && budgetSeconds > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::seconds(budgetSeconds))
            break;
        code = attempt();
        if (code == kErrorOk) return code;
        // Larger than the release names: the same bytes come again.
        if (code == kErrorInvalidFile) break;
    }
    // Pictures are optional: a server without them is no failure.
    if (code == kErrorFileNotFound || code == kErrorBufferFiles || code == kErrorRemoteMissing ||
        code == kErrorRemoteChanged || code == kErrorInvalidFile)
        return kErrorOk;
    return code;
}

bool fetchPicture(StartupEnvironment& env, const std::string& localPath, const std::string& url,
                  const PictureTerms& terms) {
    // Whatever lies there is not the release's picture: not shown, not kept.
    const auto discard = [&] {
        if (env.fileExists(localPath)) env.deleteFile(localPath);
        if (env.fileExists(localPath + kStateFileSuffix))
            env.deleteFile(localPath + kStateFileSuffix);
    };
    if (!terms.offered) {
        discard();
        return true;
    }
    int last = kErrorOk;
    const int code =
        fetchOptionalFile([&] { return last = env.downloadFile(localPath, url, terms.maxBytes); });
    if (code == kErrorOk) {
        const char* refused = nullptr;
        if (last == kErrorInvalidFile)
            refused = "it is larger than the release names";
        else if (env.fileExists(localPath) && !terms.sha256.empty() &&
                 env.fileSha256(localPath) != terms.sha256)
            refused = "its SHA-256 is not the one the release names";
        else if (env.fileExists(localPath) && !env.isUsablePicture(localPath))
            refused = "it is not a picture";
        if (refused) {
            env.logWarning("Picture " + url + " refused, " + refused + ": not kept, not shown");
            discard();
        }
        return true;
    }
    if (env.leaveRequested()) return false;  // stopped at the user's wish: nothing to tell
    char text[512];
    (void)std::snprintf(text, sizeof text, StartupText::kPictureFailed, code, errorText(code, 1));
    env.logOutcome(Outcome::engine(code));
    env.frameworkMessage(text, Outcome::engine(code));
    return false;
}

}  // namespace Vexa

using namespace Vexa;

CvexaApp::CvexaApp(StartupEnvironment& e, RunContext context)
    : env(e), m_context(std::move(context)) {
    if (!m_context.connections) m_context.connections = env.sharedConnections();
}

CvexaApp::~CvexaApp() = default;

bool CvexaApp::InitInstance() {
    if (!env.setUpFramework()) {
        tellFramework(StartupText::kSocketFailed, {Outcome::kFailure});
        return false;
    }
    const ProgramIdentity id = deriveProgramIdentity(env.modulePath(), env.commandLine());
    const StartRole role = chooseRole(id.fileName, id.baseName, id.commandLine);
    // The installation's programs write into it only through the folder as
    // checked and held: one swapped in later (for a folder of links) gets
    // nothing. A folder others can change gets nothing at all.
    std::string work = id.programDir;
    if (role != StartRole::Install) {
        std::string why;
        work = env.holdInstallation(id.programDir, why);
        if (work.empty()) {
            tellFramework(StartupText::kFolderUnsafe, {Outcome::kFolderFailed});
            // Starting reads and writes nothing in it: the installed version
            // starts as it does whenever no update is made.
            if (role == StartRole::Update) launchOrTell(id.programDir);
            return false;
        }
        // Copies an interrupted finish left in the installation go on every
        // run of its programs, whatever the run then has to do.
        env.tidyInstallation(work, false);
    }
    // Nothing is read and nothing is started without a network.
    if (!env.isNetworkAlive()) {
        tellDirect(StartupText::kNoNetwork, {Outcome::kNoNetwork});
        return false;
    }

    if (env.installRootCertificate(id.folder, kRootCertFileName) == 0) {
        tellFramework(StartupText::kCertificateMissing, {Outcome::kCertificateMissing});
        return false;
    }

    switch (role) {
        case StartRole::Install:
            if (env.isApplicationRunning()) {
                tellDirect(StartupText::kApplicationRunning, {Outcome::kApplicationRunning});
                return false;
            }
            env.runWindow(WindowRequest{
                WindowKind::Installer, {}, {}, {}, {}, kRunInstall, false, m_context});
            return false;
        case StartRole::Takeover:
            runTakeover(id, work);
            return false;
        case StartRole::Update:
            runUpdate(id, work);
            return false;
    }
    return false;
}

CvexaApp::VersionAnswer CvexaApp::askServer(const std::string& work,
                                            const std::string& programDir) {
    if (!env.writeNeedInfo(work + kNeedInfoName, m_context))
        tellFramework(platform::toGbk(programDir + kNeedInfoName), Outcome{});
    VersionAnswer answer;
    answer.result =
        env.checkNewVersion(m_context.updateCheckUrl, m_context.installedVersion, kProductCode,
                            kChannel, m_context.userName.c_str(), answer.target, answer.baseUrl,
                            answer.packageDir, answer.fileListUrl);
    return answer;
}

void CvexaApp::runTakeover(const ProgramIdentity& id, const std::string& dir) {
    m_context.userName = env.readUserName(dir + kCustomXmlName);
    // "file.lst" is not read here: the server is asked about version 0.
    const VersionAnswer answer = askServer(dir, id.programDir);
    // Left while the server was asked: the main application keeps its place.
    if (env.leaveRequested()) return;
    const int result = answer.result;
    const std::string& baseUrl = answer.baseUrl;
    const std::string& packageDir = answer.packageDir;
    const std::string& fileListUrl = answer.fileListUrl;
    if (result != 1) {
        tellFramework(versionCheckText(result, int64_t(std::time(nullptr))),
                      Outcome::engine(result));
        return;
    }
    // A release that is not the maker's is refused before anything else
    // happens; the program keeps the main application's place.
    if (const int release = env.checkRelease(dir, baseUrl, fileListUrl); release != kErrorOk) {
        if (!env.leaveRequested()) tellFramework(shownText(release), Outcome::engine(release));
        return;
    }
    m_context.release = env.acceptedRelease();

    // The pictures come first: a run that ends on a failed picture must
    // leave the program in the main application's place, or the user's
    // next start finds nothing to run.
    for (const char* picture : {kNotesPicture, kAnimationPicture})
        if (!fetchPicture(env, dir + picture, pictureUrl(baseUrl, picture),
                          pictureTerms(m_context.release.get(), picture)) ||
            env.leaveRequested())
            return;

    // Put the updater back under its own name so that the new main
    // application can be installed in its place.
    if (env.fileExists(dir + "upgrade/" + kUpdaterFileName))
        env.deleteFile(dir + "upgrade/" + kUpdaterFileName);
    env.deleteFile(dir + kUpdaterFileName);
    if (!env.renameFile(dir + kMainAppFileName, dir + kUpdaterFileName)) {
        tellFramework(StartupText::kTakeoverRenameFailed, {Outcome::kRenameFailed});
        return;
    }
    env.runWindow(WindowRequest{WindowKind::UpgradeNotes, id.programDir, baseUrl, packageDir,
                                fileListUrl, kRunTakeover, false, m_context});
}

void CvexaApp::runUpdate(const ProgramIdentity& id, const std::string& dir) {
    // Written through `dir`; started, shown and handed to the windows (which
    // check and hold it themselves) as the folder it is.
    const std::string& installed = id.programDir;
    m_context.userName = env.readUserName(dir + kCustomXmlName);
    const InstalledVersionInfo version = env.readInstalledVersion(dir + kFileListName);
    m_context.installedVersion = version.version;
    m_context.installedVersionText = version.text;
    // A server that asked for patience is not asked before its time: the
    // installed version starts as when the server cannot be reached.
    if (env.backOffUntil(dir, m_context.updateCheckUrl) > 0) {
        launchOrTell(installed);
        return;
    }
    const VersionAnswer answer = askServer(dir, id.programDir);
    // The user closed the window that said the server is asked: the
    // installed version starts, as when the server cannot be reached.
    if (env.leaveRequested()) {
        launchOrTell(installed);
        return;
    }
    const int result = answer.result;
    const int32_t target = answer.target;
    const std::string& baseUrl = answer.baseUrl;
    const std::string& packageDir = answer.packageDir;
    const std::string& fileListUrl = answer.fileListUrl;
    if (result == 1) {
        // A refused release never keeps the user from the installed version;
        // without the server it starts silently, as below.
        if (const int release = env.checkRelease(dir, baseUrl, fileListUrl); release != kErrorOk) {
            if (toldRefusal(release) && !env.leaveRequested())
                tellFramework(shownText(release), Outcome::engine(release));
            launchOrTell(installed);
            return;
        }
        m_context.release = env.acceptedRelease();
        fetchMissingPictures(dir, baseUrl, {kNotesPicture, kAnimationPicture});
        if (env.leaveRequested()) {
            launchOrTell(installed);
            return;
        }
        env.runWindow(WindowRequest{WindowKind::UpgradeNotes, installed, baseUrl, packageDir,
                                    fileListUrl, kRunUpdate, false, m_context});
        return;
    }
    if (result == 0 && target == m_context.installedVersion) {
        const std::string downloadDir = dir + kDownloadFolderName;
        if (!env.isDirectory(downloadDir) && !env.makeDirectories(downloadDir)) {
            tellFramework(StartupText::kCreateFolderFailed, {Outcome::kFolderFailed});
            return;
        }
        env.setUpdaterPath(dir, baseUrl, packageDir, fileListUrl, downloadDir);
        const int damaged = env.checkLocalFiles();
        if (env.leaveRequested()) {
            launchOrTell(installed);
            return;
        }
        if (damaged > 0) {
            m_context.release = env.acceptedRelease();
            fetchMissingPictures(dir, baseUrl, {kRepairPicture, kAnimationPicture});
            env.runWindow(WindowRequest{WindowKind::Progress, installed, baseUrl, packageDir,
                                        fileListUrl, kRunUpdate, true, m_context});
            return;
        }
        if (damaged < 0 && toldRefusal(-damaged))
            tellFramework(shownText(damaged), Outcome::engine(damaged));
        // Whole and current: nothing in the download folder can serve a run.
        if (damaged == 0) env.tidyInstallation(dir, true);
        launchOrTell(installed);
        return;
    }
    if (result == 0) {  // the installation is newer than the server's version
        launchOrTell(installed);
        return;
    }
    // Without the update server the installed application still starts;
    // a server that refuses (down for maintenance, 503) says so first.
    // Any other failure is shown.
    if (result == -kErrorNetworkUnavailable || result == -kErrorNetwork) {
        launchOrTell(installed);
        return;
    }
    if (result == -kErrorHttpStatus) {
        if (const int64_t wait = env.serverAskedToWait(); wait > 0)
            env.recordBackOff(dir, m_context.updateCheckUrl, wait);
        tellFramework(errorText(result, 1), Outcome::engine(result));
        launchOrTell(installed);
        return;
    }
    // Any other failure (an answer without a recognised line: a
    // maintenance page, a captive portal, a certificate out of its dates)
    // is said, and the installed version starts all the same: nothing of
    // it has changed.
    tellFramework(versionCheckText(result, int64_t(std::time(nullptr))), Outcome::engine(result));
    launchOrTell(installed);
}

void CvexaApp::tellFramework(const std::string& text, Outcome outcome) {
    env.logOutcome(outcome);
    env.frameworkMessage(text, outcome);
}

void CvexaApp::tellDirect(const std::string& text, Outcome outcome) {
    env.logOutcome(outcome);
    env.directMessage(text, outcome);
}

void CvexaApp::fetchMissingPictures(const std::string& dir, const std::string& baseUrl,
                                    std::initializer_list<const char*> pictures) {
    for (const char* picture : pictures) {
        const PictureTerms terms = pictureTerms(m_context.release.get(), picture);
        if (!pictureComplete(env, dir + picture, terms))
            (void)fetchPicture(env, dir + picture, pictureUrl(baseUrl, picture), terms);
        else if (terms.sha256.empty())
            // Only a signed digest proves a kept picture is this release's;
            // without one the server is asked whether it changed.
            (void)env.refreshFile(dir + picture, pictureUrl(baseUrl, picture), terms.maxBytes);
    }
}

void CvexaApp::launchOrTell(const std::string& programDir) {
    if (!env.launchApplication(programDir))
        tellFramework(StartupText::kLaunchFailed, {Outcome::kStartFailed});
}
