/*
 * Carries out the start-up sequence's requests against the real system, mostly by forwarding them
 * to platform functions, the local-file helpers or the one Updater object that the constructor
 * creates and every engine call shares. holdInstallation pins and checks the installation folder
 * and records its held path in heldDir. From then on, isDirectory and makeDirectories resolve
 * paths below that folder through it, and the log is written beside it. The keepRunning flag is
 * handed to every transfer, so requestLeave can end them from any thread.
 */
#include "startup/system_environment.h"

#include <ctime>

#include "logging/logger.h"
#include "platform/files.h"
#include "platform/network.h"
#include "startup/application_launch.h"
#include "startup/local_files.h"
#include "startup/release_keys.h"
#include "startup/startup_sequence.h"
#include "startup/root_certificate.h"
#include "transfer/file_refresh.h"
#include "transfer/installation_files.h"
#include "transfer/error_codes.h"
#include "transfer/resumable_download.h"
#include "update/back_off.h"
#include "update/updater.h"

namespace Vexa {

SystemStartupEnvironment::SystemStartupEnvironment() : updater(std::make_unique<Updater>()) {
    updater->setReleaseKeys(builtInReleaseKeys());
    // The start-up's checks and refusals go into the run's daily log, as
    // the session's work does. The installation's programs log beside it
    // once it is checked and held (holdInstallation).
    const std::string logFolder = logFolderOf(platform::modulePath());
    // Only a program run from the installer's log folder gets its log path set here; any other run
    // gets its log path from holdInstallation, beside the held folder or back in the installer's
    // log folder on refusal.
    if (logFolder == installerLogFolder())
        updater->setLogPath("updater_log_info", "log", 0, logFolder.c_str(), true);
}

void SystemStartupEnvironment::logWarning(const std::string& text) {
    logMessage(updater->logger, kLevelWarning, "CvexaApp::InitInstance", 1, "%s", text.c_str());
}

void SystemStartupEnvironment::logOutcome(const Outcome& outcome) {
    // Indexed by the kind's numeric value, so the order must follow Outcome's enumeration and
    // every kind must stay below the ten entries.
    static const char* const kKinds[] = {"a notice",
                                         "a failure",
                                         "no network",
                                         "the root certificate is missing",
                                         "the application is running",
                                         "another updater works on the installation",
                                         "a folder could not be made or is unsafe",
                                         "a program did not start",
                                         "the program file could not be renamed",
                                         "an engine error"};
    const char* kind = kKinds[int(outcome.kind)];
    // Only engine errors carry a status code, logged with its English text. kNone is logged as a
    // warning and every other kind as an error.
    if (outcome.kind == Outcome::kEngineError)
        logStatusMessage(updater->logger, kLevelError, "CvexaApp::InitInstance", 1, outcome.code,
                         "Told the user: %s (%s)", kind, errorTextEnglish(outcome.code));
    else
        logMessage(updater->logger, outcome.kind == Outcome::kNone ? kLevelWarning : kLevelError,
                   "CvexaApp::InitInstance", 1, "Told the user: %s", kind);
}

void SystemStartupEnvironment::tidyInstallation(const std::string& installDir, bool downloadsToo) {
    // With the trailing separator dropped, the safety checks and the log name the folder itself,
    // e.g. "/opt/app/" becomes "/opt/app".
    const std::string folder = platform::endsWithSeparator(installDir)
                                   ? installDir.substr(0, installDir.size() - 1)
                                   : installDir;
    // Removing through a path someone else can redirect could remove the
    // user's own files elsewhere; the held folder passed that check.
    if (installDir != heldDir && (!platform::unsafeChainReason(folder).empty() ||
                                  !platform::foreignFolderReason(folder).empty()))
        return;
    // Another updater at work still needs its copies and downloads.
    const std::string lockPath = platform::inFolder(installDir, kLockFileName);
    // Looked at before locking, so that only a lock file this call created is removed afterwards.
    const bool lockWasThere = platform::pathExists(lockPath);
    const int lock = platform::acquireLock(lockPath);
    // A negative handle means the lock was not taken, and nothing is removed.
    if (lock < 0) return;
    const int copies = platform::removeTemporaryCopies(folder);
    // When downloadsToo is false the count stays 0, and no download line is logged.
    const int downloads =
        downloadsToo ? platform::emptyFolder(platform::inFolder(installDir, kDownloadFolderName))
                     : 0;
    // A lock file that existed before this call stays in place; only the lock is released.
    if (lockWasThere)
        platform::releaseLock(lock);
    else
        platform::releaseAndRemoveLock(lock, lockPath);
    // Each line is logged only when something was actually removed.
    if (copies > 0)
        logMessage(updater->logger, kLevelWarning, "CvexaApp::InitInstance", 1,
                   "Removed %d copies an interrupted run left in %s", copies, folder.c_str());
    if (downloads > 0)
        logMessage(updater->logger, kLevelEntry, "CvexaApp::InitInstance", 1,
                   "The installation is current: emptied its download folder (%d entries)",
                   downloads);
}

SystemStartupEnvironment::~SystemStartupEnvironment() = default;

bool SystemStartupEnvironment::setUpFramework() {
    // There is no framework to set up on this platform, so this always succeeds.
    return true;
}
bool SystemStartupEnvironment::isNetworkAlive() {
    return platform::isNetworkAlive();
}
std::string SystemStartupEnvironment::modulePath() {
    return platform::modulePath();
}
std::string SystemStartupEnvironment::commandLine() {
    return platform::commandLine();
}
bool SystemStartupEnvironment::fileExists(const std::string& p) {
    return platform::pathExists(p);
}
void SystemStartupEnvironment::deleteFile(const std::string& p) {
    platform::deleteFile(p);
}
bool SystemStartupEnvironment::renameFile(const std::string& from, const std::string& to) {
    return platform::moveFile(from, to);
}
bool SystemStartupEnvironment::belowHeld(const std::string& path, std::string& relative) const {
    // heldDir ends with a separator, so "/proc/self/fd/5/bin" gives relative "bin", while
    // "/proc/self/fd/55/bin" is not below "/proc/self/fd/5/". With nothing held this is always
    // false.
    if (heldDir.empty() || path.compare(0, heldDir.size(), heldDir) != 0) return false;
    relative = path.substr(heldDir.size());
    return true;
}
bool SystemStartupEnvironment::isDirectory(const std::string& p) {
    // A link in the held installation is no folder to work in.
    if (std::string relative; belowHeld(p, relative))
        return !platform::hasLinkBelow(heldDir, relative) && platform::isDirectory(p);
    return platform::isDirectory(p);
}
bool SystemStartupEnvironment::makeDirectories(const std::string& p) {
    if (std::string relative; belowHeld(p, relative))
        return platform::createFoldersBelow(heldDir, relative);
    return platform::createDirectories(p);
}

std::string SystemStartupEnvironment::holdInstallation(const std::string& programDir,
                                                       std::string& why) {
    const std::string folder = platform::endsWithSeparator(programDir)
                                   ? programDir.substr(0, programDir.size() - 1)
                                   : programDir;
    // Held before it is judged, and judged as what the path leads to after
    // that, as an installation session does.
    heldDir.clear();
    if (!installation.pin(folder)) {
        why = folder + ": it cannot be opened as a folder";
    } else {
        // The first reason found wins: unsafe path chain, then foreign ownership or permissions,
        // then a path that no longer leads to the pinned folder.
        why = platform::unsafeChainReason(folder);
        if (why.empty()) why = platform::foreignFolderReason(folder);
        if (why.empty() && !installation.leadsHere(folder))
            why = folder + ": it was replaced while it was checked";
    }
    // The held path is asked for only after every check passed; an empty answer is a refusal too.
    std::string held = why.empty() ? installation.heldPath() : std::string();
    if (why.empty() && held.empty()) why = folder + ": it cannot be held open";
    if (!why.empty()) {
        // The pin is dropped on any refusal, so nothing later works through it.
        installation.release();
        // Nothing goes into a refused installation, its log neither.
        updater->setLogPath("updater_log_info", "log", 0, installerLogFolder().c_str(), true);
        logStatusMessage(updater->logger, kLevelError, "CvexaApp::InitInstance", 1,
                         kErrorIllegalOperation, "Installation folder %s refused: %s",
                         folder.c_str(), why.c_str());
        // The hook runs after logging; callers see the refusal as an empty return with why filled
        // in.
        reportRefusedFolder(why);
        return std::string();
    }
    // The separator is appended here so that belowHeld can strip it together with the prefix.
    heldDir = held + platform::kPathSeparator;
    // The log beside the installation is written through the held folder too.
    updater->setLogPath("updater_log_info", "log", 0, held.c_str(), true);
    logMessage(updater->logger, kLevelEntry, "CvexaApp::InitInstance", 1,
               "Working in %s as checked, through %s", folder.c_str(), held.c_str());
    return heldDir;
}
bool SystemStartupEnvironment::isUsablePicture(const std::string& p) {
    return Vexa::isUsablePicture(p);
}

int SystemStartupEnvironment::installRootCertificate(const std::string&,
                                                     const std::string& fileName) {
    // Never beside the program: its folder may be read-only, or shared with
    // someone who planted a link at the file's name.
    const std::string privateFolder = platform::makePrivateFolder();
    // The folder argument is ignored. Messages go to directMessage with a default Outcome, and
    // this object answers the root store's consent question.
    const int result = Vexa::installRootCertificate(
        privateFolder.empty() ? std::string("/nonexistent") : privateFolder, fileName,
        [this](const std::string& text) { directMessage(text, Outcome{}); }, *this);
    // Only an empty folder is removed, and a failed removal is ignored.
    if (!privateFolder.empty()) (void)platform::removeEmptyFolder(privateFolder);
    return result;
}
bool SystemStartupEnvironment::isApplicationRunning() {
    return Vexa::isApplicationRunning();
}
std::string SystemStartupEnvironment::readUserName(const std::string& p) {
    return Vexa::readUserName(p);
}
InstalledVersionInfo SystemStartupEnvironment::readInstalledVersion(const std::string& p) {
    return Vexa::readInstalledVersion(p);
}
bool SystemStartupEnvironment::writeNeedInfo(const std::string& p, const RunContext& context) {
    return Vexa::writeNeedInfo(p, context);
}
int SystemStartupEnvironment::checkNewVersion(const std::string& url, int32_t curVer,
                                              const char* prd, int32_t chn, const char* uid,
                                              int32_t& target, std::string& baseUrl,
                                              std::string& packageDir, std::string& fileListUrl) {
    return updater->checkNewVersion(url, curVer, prd, chn, uid, target, baseUrl, packageDir,
                                    fileListUrl);
}
int64_t SystemStartupEnvironment::serverAskedToWait() {
    return updater->serverAskedToWait();
}

int64_t SystemStartupEnvironment::backOffUntil(const std::string& installDir,
                                               const std::string& url) {
    // Time is counted in seconds since 1970. A positive result is a time before which the server
    // is not asked again, and only then is it logged.
    const int64_t until = Vexa::backOffUntil(installDir, url, int64_t(std::time(nullptr)));
    if (until > 0)
        logMessage(updater->logger, kLevelWarning, "CvexaApp::InitInstance", 1,
                   "The update server asked for patience: not asked again before %lld seconds "
                   "since 1970 (%s)",
                   (long long)until, url.c_str());
    return until;
}

void SystemStartupEnvironment::recordBackOff(const std::string& installDir, const std::string& url,
                                             int64_t seconds) {
    // For example, a wait of 3600 s asked at time 1000 is stored as 4600.
    const int64_t until = int64_t(std::time(nullptr)) + seconds;
    logMessage(updater->logger, kLevelWarning, "CvexaApp::InitInstance", 1,
               "The update server asked to wait %lld s: not asked again before then (%s)",
               (long long)seconds, url.c_str());
    // If the wait cannot be stored, it is only logged; it then holds for this run alone.
    if (!Vexa::recordBackOff(installDir, url, until))
        logMessage(updater->logger, kLevelWarning, "CvexaApp::InitInstance", 1,
                   "Cannot record the wait in %s", installDir.c_str());
}

int SystemStartupEnvironment::checkRelease(const std::string& installDir,
                                           const std::string& baseUrl,
                                           const std::string& fileListUrl) {
    // The updater takes the installation folder last, unlike this interface.
    return updater->checkRelease(baseUrl, fileListUrl, installDir);
}
void SystemStartupEnvironment::setUpdaterPath(const std::string& localDir,
                                              const std::string& baseUrl,
                                              const std::string& packageDir,
                                              const std::string& fileListUrl,
                                              const std::string& downloadDir) {
    updater->setPath(localDir.c_str(), baseUrl.c_str(), packageDir.c_str(), fileListUrl.c_str(),
                     downloadDir.c_str());
}
int SystemStartupEnvironment::checkLocalFiles() {
    return updater->checkLocalFiles();
}
AcceptedReleasePtr SystemStartupEnvironment::acceptedRelease() {
    return updater->acceptedRelease();
}
int SystemStartupEnvironment::downloadFile(const std::string& path, const std::string& url,
                                           int64_t maxBytes) {
    // The flag's address lets requestLeave stop a transfer in progress. The updater's shared
    // connections let one server's requests reuse a connection.
    return Vexa::downloadFile(path.c_str(), url.c_str(), true, kPictureAttemptSeconds, &keepRunning,
                              maxBytes, updater->sharedConnections().get());
}
int SystemStartupEnvironment::refreshFile(const std::string& path, const std::string& url,
                                          int64_t maxBytes) {
    // Only the status code of the refresh result is passed on.
    return Vexa::refreshFile(path, url, maxBytes, kPictureAttemptSeconds, &keepRunning,
                             updater->sharedConnections().get())
        .code;
}
std::shared_ptr<SharedConnections> SystemStartupEnvironment::sharedConnections() {
    return updater->sharedConnections();
}
void SystemStartupEnvironment::requestLeave() {
    // The flag is cleared before the updater's checks are stopped. leaveRequested reads the same
    // flag.
    keepRunning = false;
    updater->stopChecks();
}
std::string SystemStartupEnvironment::fileSha256(const std::string& path) {
    std::string digest;
    // An empty string means the digest could not be computed.
    return sha256OfFile(path, digest) ? digest : std::string();
}
bool SystemStartupEnvironment::launchApplication(const std::string& folder) {
    return Vexa::launchApplication(folder);
}

}  // namespace Vexa
