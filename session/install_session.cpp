#include "session/install_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/files.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "session/installer_rules.h"
#include "startup/application_launch.h"
#include "startup/product.h"
#include "startup/local_files.h"
#include "startup/release_keys.h"
#include "startup/startup_sequence.h"
#include "transfer/error_codes.h"
#include "transfer/file_refresh.h"
#include "transfer/resumable_download.h"
#include "update/back_off.h"
#include "update/file_list.h"
#include "update/md5.h"
#include "update/release_index.h"

namespace Vexa {

namespace SessionText {
// 路径异常！
const char* const kPathInvalid = "\xC2\xB7\xBE\xB6\xD2\xEC\xB3\xA3\xA3\xA1";
// 正在进行文件检测中……
const char* const kChecking =
    "\xD5\xFD\xD4\xDA\xBD\xF8\xD0\xD0\xCE\xC4\xBC\xFE\xBC\xEC\xB2\xE2\xD6\xD0\xA1\xAD\xA1\xAD";
// 本地文件检测中……
const char* const kLocalCheck =
    "\xB1\xBE\xB5\xD8\xCE\xC4\xBC\xFE\xBC\xEC\xB2\xE2\xD6\xD0\xA1\xAD\xA1\xAD";
// 文件正在下载中……进度：%d%%
const char* const kDownloading =
    "\xCE\xC4\xBC\xFE\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xD6\xD0\xA1\xAD\xA1\xAD\xBD\xF8"
    "\xB6\xC8\xA3\xBA%d%%";
// 下载已经完成……进度：100%
const char* const kFinished =
    "\xCF\xC2\xD4\xD8\xD2\xD1\xBE\xAD\xCD\xEA\xB3\xC9\xA1\xAD\xA1\xAD\xBD\xF8\xB6\xC8"
    "\xA3\xBA"
    "100%";
// 请检查您的网络是否正常！,选择重试继续运行软件等待，否则退出
const char* const kNetworkQuestion =
    "\xC7\xEB\xBC\xEC\xB2\xE9\xC4\xFA\xB5\xC4\xCD\xF8\xC2\xE7\xCA\xC7\xB7\xF1\xD5\xFD\xB3\xA3"
    "\xA3\xA1,\xD1\xA1\xD4\xF1\xD6\xD8\xCA\xD4\xBC\xCC\xD0\xF8\xD4\xCB\xD0\xD0\xC8\xED\xBC\xFE"
    "\xB5\xC8\xB4\xFD\xA3\xAC\xB7\xF1\xD4\xF2\xCD\xCB\xB3\xF6";
// %s 下载失败：%s（错误码 = %d）。是否重试？ (the file, the reason, the code)
const char* const kFileRetryQuestion =
    "%s \xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC\xA3\xBA%s\xA3\xA8\xB4\xED\xCE\xF3\xC2\xEB = %d\xA3\xA9"
    "\xA1\xA3\xCA\xC7\xB7\xF1\xD6\xD8\xCA\xD4\xA3\xBF";
// 另一个Vexa升级程序正在使用此安装目录，请等待它结束后再试！
const char* const kAlreadyRunning =
    "\xC1\xED\xD2\xBB\xB8\xF6Vexa\xC9\xFD\xBC\xB6\xB3\xCC\xD0\xF2\xD5\xFD\xD4\xDA\xCA\xB9\xD3"
    "\xC3\xB4\xCB\xB0\xB2\xD7\xB0\xC4\xBF\xC2\xBC\xA3\xAC\xC7\xEB\xB5\xC8\xB4\xFD\xCB\xFC\xBD"
    "\xE1\xCA\xF8\xBA\xF3\xD4\xD9\xCA\xD4\xA3\xA1";
// 安装目录不安全（属于其他用户，或其他用户可以写入），请更换安装目录！
const char* const kFolderUnsafe =
    "\xB0\xB2\xD7\xB0\xC4\xBF\xC2\xBC\xB2\xBB\xB0\xB2\xC8\xAB\xA3\xA8\xCA\xF4\xD3\xDA"
    "\xC6\xE4\xCB\xFB\xD3\xC3\xBB\xA7\xA3\xAC\xBB\xF2\xC6\xE4\xCB\xFB\xD3\xC3\xBB\xA7"
    "\xBF\xC9\xD2\xD4\xD0\xB4\xC8\xEB\xA3\xA9\xA3\xAC\xC7\xEB\xB8\xFC\xBB\xBB\xB0\xB2"
    "\xD7\xB0\xC4\xBF\xC2\xBC\xA3\xA1";
// 正在退出，已下载的内容会保留……
const char* const kStopping =
    "\xD5\xFD\xD4\xDA\xCD\xCB\xB3\xF6\xA3\xAC\xD2\xD1\xCF\xC2\xD4\xD8\xB5\xC4\xC4\xDA"
    "\xC8\xDD\xBB\xE1\xB1\xA3\xC1\xF4\xA1\xAD\xA1\xAD";
// 正在连接服务器，检测最新版本……
const char* const kAskingServer =
    "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7\xA3\xAC\xBC\xEC\xB2\xE2"
    "\xD7\xEE\xD0\xC2\xB0\xE6\xB1\xBE\xA1\xAD\xA1\xAD";
// 更新服务器繁忙，将在 %s 之后再次尝试。 (the local time, "YYYY-MM-DD HH:MM")
const char* const kServerBusy =
    "\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xB7\xB1\xC3\xA6\xA3\xAC\xBD\xAB\xD4\xDA"
    " %s \xD6\xAE\xBA\xF3\xD4\xD9\xB4\xCE\xB3\xA2\xCA\xD4\xA1\xA3";
}  // namespace SessionText

namespace {

constexpr uint32_t kPostInterval = 150;  // ms between two Downloading posts
constexpr int kMaxSilentRetries = 3;
constexpr int32_t kLineCopy = 1210;

using platform::endsWithSeparator;
using platform::inFolder;

uint32_t steadyMilliseconds() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

InstallSession::InstallSession(ProgressView& v, RunMode mode, RunContext runContext, Clock c)
    : view(v),
      m_runMode(mode),
      context(std::move(runContext)),
      clock(c ? std::move(c) : Clock(&steadyMilliseconds)) {
    m_updater.setReleaseKeys(builtInReleaseKeys());
    m_updater.shareConnections(context.connections);
}

InstallSession::~InstallSession() {
    shutdown();
}

void InstallSession::SetInstallDir(const std::string& folder) {
    m_installDir = folder;
}

void InstallSession::SetCreatedFolders(std::vector<std::string> folders) {
    createdFolders = std::move(folders);
}

void InstallSession::SetPackageInfo(const std::string& baseUrl, const std::string& remoteDir,
                                    const std::string& fileListUrl) {
    m_baseUrl = baseUrl;
    m_remoteDir = remoteDir;
    m_fileListUrl = fileListUrl;
}

std::string InstallSession::downloadFolder() const {
    if (downloadPin.pinned())
        if (std::string held = downloadPin.heldPath(); !held.empty()) return held;
    return inFolder(workFolder(), kDownloadFolderName);
}
std::string InstallSession::needInfoPath() const {
    return inFolder(m_installDir, kNeedInfoName);
}
std::string InstallSession::animationPath() const {
    return inFolder(m_installDir, kAnimationPicture);
}
std::string InstallSession::setupProgram() const {
    return inFolder(m_installDir, kSetupFileName);
}
std::string InstallSession::copyDestination() const {
    return endsWithSeparator(m_installDir) ? m_installDir.substr(0, m_installDir.size() - 1)
                                           : m_installDir;
}
std::string InstallSession::workFolder() const {
    if (checkedFolder.pinned())
        if (std::string held = checkedFolder.heldPath(); !held.empty()) return held;
    return copyDestination();
}

InstallSession::Event InstallSession::lastEvent() const {
    std::lock_guard<std::mutex> lock(eventMutex);
    return event;
}

std::string InstallSession::failedFile() const {
    if (!failedCopy.empty()) return failedCopy;
    const Event e = lastEvent();
    if (e.state != Failed) return {};
    return e.index >= 0 ? m_updater.currentFileName() : kFileListName;
}

bool InstallSession::StartUpdate(StartStyle style) {
    if (m_installDir.empty()) {
        view.showMessage(SessionText::kPathInvalid, {Outcome::kFailure});
        return true;
    }
    m_installDir = platform::absolutePath(m_installDir);
    // The log first, so that a refusal below is in it.
    // The installation's own updater logs beside it, never into the folder
    // it happened to be started from.
    m_updater.setLogPath(
        "updater_log_info", "log", 0,
        (m_runMode == kRunInstall ? installerLogFolder() : copyDestination()).c_str(), true);
    // A folder someone else owns or may write into could hold their links
    // and files where ours go; as ssh does, such a folder is not used, and
    // neither is one below a folder another user could swap or replace.
    if (const std::string why = checkFolder(); !why.empty()) {
        refuseFolder(why);
        abandonFolder();
        view.closeWindow();
        return false;
    }
    // Two updaters on one installation would write the same files.
    if (lockHandle < 0) lockHandle = platform::acquireLock(inFolder(workFolder(), kLockFileName));
    if (lockHandle < 0) {
        logStatusMessage(m_updater.logger, kLevelError, "InstallSession::StartUpdate", kLineCopy,
                         kErrorIllegalOperation,
                         "Installation folder %s refused: another updater works on it",
                         m_installDir.c_str());
        abandonFolder();
        view.showMessage(SessionText::kAlreadyRunning, {Outcome::kFolderLocked});
        view.closeWindow();
        return false;
    }
    // Copies an interrupted finish left beside installed files are not ours
    // to keep: the file they were for is old or new, whole.
    if (const int removed = platform::removeTemporaryCopies(workFolder()); removed > 0)
        logMessage(m_updater.logger, kLevelWarning, "InstallSession::StartUpdate", kLineCopy,
                   "Removed %d copies an interrupted run left in %s", removed,
                   copyDestination().c_str());

    if (m_runMode == kRunTakeover || m_runMode == kRunUpdate) {
        // The start-up sequence judged the release: the task installs that
        // very list. Without one (no check was made) the task judges its
        // list against the installed version.
        if (context.release)
            m_updater.useRelease(context.release);
        else
            m_updater.setInstalledVersion(context.installedVersion);
        view.setStatusText(SessionText::kChecking);
        return beginTask();
    }
    view.setStatusText(SessionText::kAskingServer);
    if (style == StartStyle::Blocking) return startAfterOffer(fetchOffer());
    offerRunning = true;
    offerThread = std::thread([this] {
        offer = fetchOffer();
        offerRunning = false;
        view.postProgress();
    });
    return true;
}

InstallSession::Offer InstallSession::fetchOffer() {
    Offer found;
    int32_t target = 0;
    found.check = m_updater.checkNewVersion(context.updateCheckUrl, context.installedVersion,
                                            kProductCode, kChannel, context.userName.c_str(),
                                            target, m_baseUrl, m_remoteDir, m_fileListUrl);
    if (found.check != 1) return found;
    // The release is judged before anything else is fetched: an unsigned
    // server gets no picture written into the user's folder.
    if (const int release = m_updater.checkRelease(m_baseUrl, m_fileListUrl, workFolder());
        release != kErrorOk) {
        found.check = -release;
        return found;
    }
    const std::string url = pictureUrl(m_baseUrl, kAnimationPicture);
    const std::string local = inFolder(workFolder(), kAnimationPicture);
    const PictureTerms terms = pictureTerms(m_updater.acceptedRelease().get(), kAnimationPicture);
    // Whatever lies there is not the release's picture: not shown, not kept.
    const auto discard = [&] {
        platform::deleteFile(local);
        platform::deleteFile(local + kStateFileSuffix);
    };
    if (!terms.offered) {
        discard();
        return found;
    }
    std::string digest;
    const bool kept =
        platform::isRegularFile(local) && !platform::pathExists(local + kStateFileSuffix);
    if (kept && !terms.sha256.empty() && sha256OfFile(local, digest) && digest == terms.sha256)
        return found;  // the signed digest proves it is this release's
    const std::shared_ptr<SharedConnections> connections = m_updater.sharedConnections();
    int last = kErrorOk;
    found.picture = fetchOptionalFile([&]() -> int {
        if (!keepFetching) return int(kErrorNetwork);
        // A whole copy already here is only asked about: unchanged costs
        // one short answer.
        if (kept)
            return last = refreshFile(local, url, terms.maxBytes, kPictureAttemptSeconds,
                                      &keepFetching, connections.get())
                              .code;
        return last = downloadFile(local.c_str(), url.c_str(), true, kPictureAttemptSeconds,
                                   &keepFetching, terms.maxBytes, connections.get());
    });
    if (found.picture != kErrorOk) return found;
    const char* refused = nullptr;
    if (last == kErrorInvalidFile)
        refused = "it is larger than the release names";
    else if (!terms.sha256.empty() && platform::pathExists(local) &&
             (!sha256OfFile(local, digest) || digest != terms.sha256))
        refused = "its SHA-256 is not the one the release names";
    if (refused) {
        logMessage(m_updater.logger, kLevelWarning, "InstallSession::StartUpdate", kLineCopy,
                   "Picture %s refused, %s: not kept, not shown", url.c_str(), refused);
        discard();
    }
    return found;
}

bool InstallSession::startAfterOffer(const Offer& o) {
    if (o.check != 1) {
        abandonFolder();
        view.showMessage(versionCheckText(o.check, int64_t(std::time(nullptr))),
                         Outcome::engine(o.check));
        view.closeWindow();
        return false;
    }
    if (o.picture != kErrorOk) {
        char text[512];
        (void)std::snprintf(text, sizeof text, StartupText::kPictureFailed, o.picture,
                            errorText(o.picture, 1));
        abandonFolder();
        view.showMessage(text, Outcome::engine(o.picture));
        view.closeWindow();
        return false;
    }
    const bool needInfoWritten = checkedFolder.pinned() ? writeNeedInfo(checkedFolder, context)
                                                        : writeNeedInfo(needInfoPath(), context);
    if (!needInfoWritten) view.showMessage(platform::toGbk(needInfoPath()), Outcome{});
    return beginTask();
}

bool InstallSession::beginTask() {
    view.showAnimation(animationPath());
    // A folder that cannot be made shows as the first file that cannot be
    // written, with its name. Held from now on, made and opened without
    // following a link: a link there could lead the download anywhere.
    if (!checkedFolder.pinned()) {
        (void)platform::createDirectories(downloadFolder());
    } else if (!downloadPin.pinInside(checkedFolder, kDownloadFolderName) &&
               platform::hasLinkBelow(workFolder(), kDownloadFolderName)) {
        refuseFolder(inFolder(m_installDir, kDownloadFolderName) + ": it is a link");
        abandonFolder();
        view.closeWindow();
        return false;
    }
    if (workFolder() != copyDestination())
        logMessage(m_updater.logger, kLevelCount, "InstallSession::beginTask", kLineCopy,
                   "Working in %s as checked, through %s (download folder %s)",
                   copyDestination().c_str(), workFolder().c_str(), downloadFolder().c_str());

    m_updater.setPath(workFolder().c_str(), m_baseUrl.c_str(), m_remoteDir.c_str(),
                      m_fileListUrl.c_str(), downloadFolder().c_str());
    m_updater.setCallback(&InstallSession::InstallProgressCallback, this);
    // A first installation that ends unfinished is offered again, in the
    // same folder, so that the next run resumes what this one fetched.
    if (m_runMode == kRunInstall && !rememberUnfinishedInstallation(m_installDir))
        logMessage(m_updater.logger, kLevelWarning, "InstallSession::beginTask", kLineCopy,
                   "The folder %s could not be noted for resuming an unfinished installation",
                   m_installDir.c_str());
    startTask();
    return true;
}

void InstallSession::startTask() {
    ++taskRun;
    // A thread that cannot be made is reported through the callback as a
    // failure; a task still running (5) keeps its own events coming.
    if (const int started = m_updater.startDownload(); started != kErrorOk)
        logStatusMessage(m_updater.logger, kLevelError, "InstallSession::startTask", kLineCopy,
                         started, "The download task did not start");
}

void InstallSession::InstallProgressCallback(int32_t state, int32_t kind, int32_t index,
                                             int32_t result, void* user) {
    auto* self = static_cast<InstallSession*>(user);
    {
        std::lock_guard<std::mutex> lock(self->eventMutex);
        self->event = Event{state, kind, index, result};
    }
    const uint32_t now = self->clock();
    if (state != Downloading) {
        self->view.postProgress();
        return;
    }
    // At most one Downloading message per interval: chunks arrive far faster
    // than anybody can read a percentage.
    if (now - self->m_lastPostTime.load() <= kPostInterval) return;
    self->m_lastPostTime = now;
    self->view.postProgress();
}

void InstallSession::OnInstallProgress() {
    // A thread not yet joined holds an offer still to be handled.
    if (offerThread.joinable() && !offerRunning) {
        offerThread.join();
        if (stopRequested)
            abandonFolder();  // the user quit while the server was asked
        else
            startAfterOffer(offer);
        return;
    }
    // While a retry question is open, queued events must not open another;
    // once the user has chosen to quit, nothing more is asked or finished.
    if (questionOpen || stopRequested) return;
    const Event e = lastEvent();
    switch (e.state) {
        case CheckingFiles:
            view.setStatusText(SessionText::kLocalCheck);
            break;
        case Downloading: {
            const int percent = int(m_updater.getProgress());
            char text[128];
            (void)std::snprintf(text, sizeof text, SessionText::kDownloading, percent);
            view.setBarPosition(percent);
            view.setStatusText(text);
            break;
        }
        case Failed:
            // One answer per failed run: the failure is reported by two events.
            if (failureHandledRun == taskRun) break;
            failureHandledRun = taskRun;
            handleFailure(e.result);
            break;
        case Finished:
            view.setBarPosition(100);
            view.setStatusText(SessionText::kFinished);
            if (!m_finishHandled) {
                m_finishHandled = true;
                FinishInstall();
            }
            break;
        default:
            break;
    }
}

InstallSession::FailureAction InstallSession::nextFailureAction(int32_t code) {
    // A damaged buffer file is cleared and fetched anew without asking, but
    // not for ever: a fault that persists must reach the user.
    if (code == kErrorBufferFiles && silentRetries < kMaxSilentRetries) {
        ++silentRetries;
        return FailureAction::RetrySilently;
    }
    silentRetries = 0;
    return FailureAction::Ask;
}

void InstallSession::handleFailure(int32_t code) {
    if (nextFailureAction(code) == FailureAction::RetrySilently) {
        restartTask();
        return;
    }
    if (const int64_t until = m_updater.serverBusyUntil(); until > 0 && m_runMode == kRunUpdate) {
        // The server asked for longer than anybody waits for their
        // application: the installed version starts now, the user learns
        // when the update is tried again, and no start asks before then.
        m_updater.stopDownload(true);
        if (!recordBackOff(m_installDir, context.updateCheckUrl, until))
            logMessage(m_updater.logger, kLevelWarning, "InstallSession::handleFailure", kLineCopy,
                       "Cannot record the wait in %s", m_installDir.c_str());
        const std::time_t then = std::time_t(until);
        std::tm local{};
        char when[32] = "?";
        if (::localtime_r(&then, &local))
            (void)std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
        char text[256];
        (void)std::snprintf(text, sizeof text, SessionText::kServerBusy, when);
        view.showMessage(text, Outcome::engine(code));
        startInstalledApplication(code);
        view.closeWindow();
        return;
    }
    std::string text;
    if (code == kErrorNetwork) {
        text = SessionText::kNetworkQuestion;
    } else {
        // Which file and why, in the program's Chinese: the question is
        // whether to try it again.
        const std::string file = failedFile();
        // The reason's own full stop would stand before the code's bracket.
        std::string reason = errorText(code, 1);
        while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
        char buffer[1536];
        (void)std::snprintf(buffer, sizeof buffer, SessionText::kFileRetryQuestion,
                            platform::toGbk(file.empty() ? std::string("?") : file).c_str(),
                            reason.c_str(), code < 0 ? -code : code);
        text = buffer;
    }
    questionOpen = true;
    const bool retry = view.askOkCancel(text);
    questionOpen = false;
    if (!retry) {
        // The failed run's worker ends right after its report: joined here,
        // no thread of ours is left running beside the program started next.
        m_updater.stopDownload(true);
        // Nothing of the installation has changed before the copy: an
        // update that failed leaves the user with the version they have.
        if (m_runMode == kRunUpdate) startInstalledApplication(code);
        view.closeWindow();
        return;
    }
    restartTask();
}

void InstallSession::startInstalledApplication(int32_t failure) {
    logStatusMessage(m_updater.logger, kLevelError, "InstallSession::handleFailure", kLineCopy,
                     failure, "The update failed; the installed version is started");
    if (!launchApplication(inFolder(m_installDir, ""))) {
        logMessage(m_updater.logger, kLevelError, "InstallSession::handleFailure", kLineCopy,
                   "The installed application could not be started");
        view.showMessage(StartupText::kLaunchFailed, {Outcome::kStartFailed});
    }
}

void InstallSession::restartTask() {
    // The failed task's worker ends right after its report; joining it makes
    // sure the new start is not refused as "still running".
    m_updater.stopDownload(true);
    {
        // Messages of the failed run may still be queued: with the failure
        // forgotten they read as nothing, instead of as a failure of the
        // new run that would ask again and restart it under its own feet.
        std::lock_guard<std::mutex> lock(eventMutex);
        event = Event{};
    }
    // Nothing to discard (3) is the usual case after a failed check.
    (void)m_updater.clearPartialDownload(nullptr);
    startTask();
}

bool InstallSession::copyInstallation() {
    // Only what the finished task found missing or outdated in the
    // installation goes over: every such item is valid in the download
    // folder now, while anything else there (partial files, records, files
    // of earlier versions) must never replace a valid installed file.
    // All or nothing: every new file is first copied beside its place and
    // checked; only when all are there are they renamed into place, the
    // list last. A failure before the renames leaves the old installation
    // as it was; a kill leaves each file old or new, and the copies beside
    // them are removed at the next start.
    const std::string source = downloadFolder();
    // The copies go into the checked folder whatever the path leads to.
    const std::string destination = workFolder();
    auto fail = [&](const std::string& file, int32_t code, const char* why) {
        if (failedCopy.empty()) failedCopy = file;
        logStatusMessage(m_updater.logger, kLevelError, "InstallSession::copyInstallation",
                         kLineCopy, code, "Failed to copy %s into %s: %s", file.c_str(),
                         copyDestination().c_str(), why);
        return false;
    };
    struct Staged {
        std::string copy, target;
    };
    std::vector<Staged> staged;
    auto discard = [&] {
        for (const Staged& s : staged) (void)platform::deleteFile(s.copy);
        staged.clear();
    };

    const auto replaced = [&] {
        if (checkedFolder.leadsHere(copyDestination())) return false;
        folderReplaced = true;
        return true;
    };
    if (replaced())
        return fail(kFileListName, kErrorIllegalOperation,
                    "the folder was replaced after it was checked");

    uint64_t bytes = 0;
    std::string firstFile = kFileListName;
    for (const FileItem& item : m_updater.pendingInstall()) {
        if (item.md5 == kFolderDigest) continue;
        bytes += uint64_t(std::max(item.size, 0));
        if (firstFile == kFileListName) firstFile = item.path;
    }
    if (!platform::hasFreeSpaceFor(destination, bytes))
        return fail(firstFile, kErrorDiskIo, "not enough free space for the new files");

    for (const FileItem& item : m_updater.pendingInstall()) {
        const std::string target = itemLocalPath(destination, item.path);
        // A link inside the installation could lead the copy outside it.
        if (platform::hasLinkBelow(destination, itemLocalPath("", item.path))) {
            discard();
            return fail(item.path, kErrorIllegalOperation,
                        "a link in the installation is in its way");
        }
        if (item.md5 == kFolderDigest) {
            // New folders change no old file.
            if (!platform::createDirectories(target)) {
                discard();
                return fail(item.path, kErrorDiskIo, "the folder cannot be made");
            }
            continue;
        }
        // A missing folder shows as a failed copy.
        (void)platform::createDirectories(platform::parentFolder(target));
        const std::string copy = platform::copyBeside(itemLocalPath(source, item.path), target);
        if (copy.empty()) {
            discard();
            return fail(item.path, kErrorDiskIo, "the copy cannot be written");
        }
        staged.push_back({copy, target});
        // A program that arrived whole just before a run was killed was not
        // yet marked executable; its copy must start all the same.
        if (platform::looksExecutable(copy) && !platform::makeExecutable(copy)) {
            discard();
            return fail(item.path, kErrorDiskIo, "the copy cannot be made executable");
        }
        std::string digest;
        if (!md5OfFile(copy, digest) || digest != item.md5) {
            discard();
            return fail(item.path, kErrorInvalidFile, "the copy differs from the list");
        }
        if (!item.sha256.empty() && (!sha256OfFile(copy, digest) || digest != item.sha256)) {
            discard();
            return fail(item.path, kErrorInvalidFile,
                        "the copy differs from the SHA-256 the release names");
        }
    }
    // The list records the installed version: it goes last.
    const std::string list = platform::appendPath(source, kFileListName);
    if (platform::isRegularFile(list)) {
        const std::string target = platform::appendPath(destination, kFileListName);
        const std::string copy = platform::copyBeside(list, target);
        if (copy.empty()) {
            discard();
            return fail(kFileListName, kErrorDiskIo, "the copy cannot be written");
        }
        staged.push_back({copy, target});
    }
    // The copies are in the checked folder only if the path still leads
    // there; from here on the renames work inside it whatever happens to
    // the path.
    if (replaced()) {
        discard();
        return fail(kFileListName, kErrorIllegalOperation,
                    "the folder was replaced after it was checked");
    }
    const auto inside = [&](const std::string& path) {
        return path.substr(destination.size() + 1);
    };
    for (size_t i = 0; i < staged.size(); ++i) {
        if (checkedFolder.rename(inside(staged[i].copy), inside(staged[i].target))) continue;
        // A rename within one folder fails only when the installation itself
        // fails; what is not yet renamed stays old, the list with it.
        const std::string file = staged[i].target;
        for (size_t k = i; k < staged.size(); ++k) (void)platform::deleteFile(staged[k].copy);
        staged.clear();
        return fail(file, kErrorDiskIo, "the copy cannot be renamed into place");
    }
    return true;
}

std::string InstallSession::checkFolder() {
    // Held open before it is judged, and judged as what the path leads to
    // after that: what is checked is what the last steps work in.
    if (!checkedFolder.pin(copyDestination()))
        return copyDestination() + ": it cannot be opened as a folder";
    std::string why = platform::unsafeChainReason(m_installDir);
    if (why.empty()) why = platform::foreignFolderReason(m_installDir);
    if (why.empty() && !checkedFolder.leadsHere(copyDestination()))
        why = copyDestination() + ": it was replaced while it was checked";
    if (!why.empty()) checkedFolder.release();
    return why;
}

void InstallSession::refuseFolder(const std::string& why) {
    logStatusMessage(m_updater.logger, kLevelError, "InstallSession::StartUpdate", kLineCopy,
                     kErrorIllegalOperation, "Installation folder %s refused: %s",
                     m_installDir.c_str(), why.c_str());
    view.reportRefusedFolder(why);
    view.showMessage(SessionText::kFolderUnsafe, {Outcome::kFolderFailed});
}

void InstallSession::noteLoginSource() {
    // The application reads its channel from the file; without it it still
    // runs, so a failure is logged and the setup program starts.
    if (checkedFolder.pinned() ? !writeLoginSource(checkedFolder) : !writeLoginSource(m_installDir))
        logStatusMessage(m_updater.logger, kLevelError, "InstallSession::FinishInstall", kLineCopy,
                         kErrorDiskIo, "Failed to write LoginSource.txt into %s",
                         m_installDir.c_str());
}

void InstallSession::FinishInstall() {
    // The worker ends right after its report. Joined before the setup
    // program is started: starting forks, and a fork takes only this thread.
    m_updater.stopDownload(true);
    // A session finished without a start of its own checks the folder now.
    if (!checkedFolder.pinned()) {
        if (const std::string why = checkFolder(); !why.empty()) {
            refuseFolder(why);
            view.closeWindow();
            return;
        }
    }
    if (!copyInstallation()) {
        // The setup program must never run over a half-copied installation;
        // the installed list still names the old version, so the next start
        // repairs what is missing.
        if (folderReplaced)
            refuseFolder(copyDestination() + ": it was replaced after it was checked");
        else
            view.showMessage(errorText(kErrorDiskIo, 1), Outcome::engine(kErrorDiskIo));
        view.closeWindow();
        return;
    }
    emptyDownloadFolder();
    if (m_runMode == kRunInstall) forgetUnfinishedInstallation();
    const char* argument;
    if (m_runMode == kRunUpdate) {
        argument = "VEXA_setup1";
    } else if (m_runMode == kRunTakeover) {
        argument = "VEXA_setup2";
        noteLoginSource();
    } else {
        noteLoginSource();
        argument = "VEXA_setup3";
    }
    // Only the setup program just put into the checked folder is started.
    if (!checkedFolder.leadsHere(copyDestination()) ||
        !checkedFolder.holdsFile(kSetupFileName, setupProgram())) {
        refuseFolder(setupProgram() + ": it is not the file installed into the checked folder");
        view.closeWindow();
        return;
    }
    int reason = 0;
    const bool started =
        platform::shellExecute(setupProgram(), argument, copyDestination(), &reason);
    if (!started) {
        logStatusMessage(m_updater.logger, kLevelError, "InstallSession::FinishInstall", kLineCopy,
                         kErrorSystem, "The setup program %s did not start: %s",
                         setupProgram().c_str(), std::strerror(reason));
        view.showMessage(StartupText::kLaunchFailed, {Outcome::kStartFailed});
    }
    if (m_updater.patchedFiles > 0)
        view.reportPatches(m_updater.patchedFiles, m_updater.patchBytes,
                           m_updater.patchedFileBytes);
    view.reportInstalled(copyDestination(), started);
    view.closeWindow();
}

void InstallSession::emptyDownloadFolder() {
    // Everything of this release is installed now: nothing in the download
    // folder can serve a later run (partial forms of files that came as
    // patches, patches, records, files that failed their digests, files of
    // earlier releases). Links there are removed, never followed, and only
    // while the path still leads to the checked folder.
    if (!checkedFolder.leadsHere(copyDestination())) return;
    // Named inside the checked folder rather than by the held download
    // folder's own /proc entry, which is a link the emptying never follows.
    const std::string folder = inFolder(workFolder(), kDownloadFolderName);
    if (const int removed = platform::emptyFolder(folder); removed > 0)
        logMessage(m_updater.logger, kLevelEntry, "InstallSession::FinishInstall", kLineCopy,
                   "Emptied the download folder %s (%d entries)",
                   inFolder(copyDestination(), kDownloadFolderName).c_str(), removed);
}

void InstallSession::abandonFolder() {
    // Nothing was installed: the folder is left as it was found, and the
    // folders made for this installation go when nothing else is in them.
    if (lockHandle >= 0)
        platform::releaseAndRemoveLock(lockHandle, inFolder(workFolder(), kLockFileName));
    lockHandle = -1;
    if (createdFolders.empty()) return;
    // A folder made moments ago holds nobody else's files: a partly fetched
    // animation and the record of the release judged are this run's alone.
    removeTransfer(inFolder(workFolder(), kAnimationPicture));
    (void)platform::deleteFile(inFolder(workFolder(), kReleaseRecordName));
    removeEmptyFolders(createdFolders);
    createdFolders.clear();
}

void InstallSession::requestStop() {
    stopRequested = true;
    keepFetching = false;
    m_updater.stopChecks();
    m_updater.stopDownload(false);
}

bool InstallSession::taskRunning() const {
    return offerRunning.load() || !m_updater.taskIdle();
}

void InstallSession::shutdown() {
    if (offerThread.joinable()) {
        // Closed before the offer was handled: nothing was fetched.
        keepFetching = false;
        m_updater.stopChecks();
        offerThread.join();
        abandonFolder();
    }
    m_updater.stopDownload(true);
    if (lockHandle >= 0) {
        platform::releaseLock(lockHandle);
        lockHandle = -1;
    }
}

}  // namespace Vexa
