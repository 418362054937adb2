#pragma once
// Everything the start-up sequence touches outside its own logic: platform
// probes, user-visible actions, and the operations of the engine. The real
// program supplies one built on the platform layer and a front end; tests
// supply a recording fake.

#include <cstdint>
#include <memory>
#include <string>

#include "startup/outcome.h"
#include "startup/run_context.h"

namespace Vexa {

enum class StartRole { Install, Update, Takeover };

enum class WindowKind {
    Installer,     // CvexaDlg: folder choice and agreement
    UpgradeNotes,  // CSJSMDlg: what the new version brings
    Progress,      // CInstalldlg: download, copy, setup start
};

// A window the sequence runs modally as the application's main window.
struct WindowRequest {
    WindowKind window = WindowKind::Installer;
    std::string folder;   // programDir (notes and progress windows)
    std::string baseUrl;  // the version check's three strings
    std::string packageDir;
    std::string fileListUrl;
    RunMode runMode = kRunUpdate;
    bool autoStart = false;  // progress window: start the work on opening
    RunContext context;
};

struct InstalledVersionInfo {
    int32_t version = 0;
    std::string text;
};

class StartupEnvironment {
public:
    virtual ~StartupEnvironment() = default;

    // --- framework and platform probes ---
    // Sets up what the front end needs; false when the sockets layer fails.
    virtual bool setUpFramework() = 0;
    virtual bool isNetworkAlive() = 0;
    virtual std::string modulePath() = 0;
    // The command line without the program name.
    virtual std::string commandLine() = 0;
    virtual bool fileExists(const std::string& path) = 0;
    virtual void deleteFile(const std::string& path) = 0;
    virtual bool renameFile(const std::string& from, const std::string& to) = 0;
    virtual bool isDirectory(const std::string& path) = 0;
    virtual bool makeDirectories(const std::string& path) = 0;
    // True when the file is a picture that can be shown: a regular file,
    // not empty, starting with a known picture signature. An emptied or
    // damaged picture then counts as missing and is fetched again.
    virtual bool isUsablePicture(const std::string& path) = 0;
    // The file's SHA-256 as lower-case hex; empty when it cannot be read.
    virtual std::string fileSha256(const std::string& path) = 0;

    // --- what the user sees (texts are GBK) ---
    // OK box with a warning icon. The outcome says what the message means
    // for the run.
    virtual void frameworkMessage(const std::string& text, Outcome outcome) = 0;
    // OK box captioned "Vexa温馨提示：".
    virtual void directMessage(const std::string& text, Outcome outcome) = 0;
    // Writes into the run's log what a message is about to tell the user
    // (the log is English; the message's text is not repeated).
    virtual void logOutcome(const Outcome& outcome) { (void)outcome; }
    // Writes a warning (English) into the run's log.
    virtual void logWarning(const std::string& text) { (void)text; }
    // Runs the window until it closes.
    virtual void runWindow(const WindowRequest& request) = 0;

    // --- operations of the engine and the local files ---
    // 1 present or installed, 0 still missing, -1 final search impossible.
    virtual int installRootCertificate(const std::string& folder, const std::string& fileName) = 0;
    virtual bool isApplicationRunning() = 0;
    virtual std::string readUserName(const std::string& path) = 0;
    virtual InstalledVersionInfo readInstalledVersion(const std::string& path) = 0;
    // Writes "needInfo.lst" from what the run knows; false when the file
    // cannot be written.
    virtual bool writeNeedInfo(const std::string& path, const RunContext& context) = 0;
    // The version check of the sequence's own Updater: 1 newer, 0 not newer,
    // minus an error code on failure. Outputs are written only from the answer.
    virtual int checkNewVersion(const std::string& url, int32_t curVer, const char* prd,
                                int32_t chn, const char* uid, int32_t& targetVersion,
                                std::string& baseUrl, std::string& packageDir,
                                std::string& fileListUrl) = 0;
    // A server that asked for patience: the wait the last version check's
    // refusal asked for (429 or 503 with Retry-After), in seconds; -1 none.
    virtual int64_t serverAskedToWait() { return -1; }
    // Until when the server of `url` is not to be asked (recorded in
    // installDir; logged when it is), 0 when it may be; and the recording.
    virtual int64_t backOffUntil(const std::string& /*installDir*/, const std::string& /*url*/) {
        return 0;
    }
    virtual void recordBackOff(const std::string& /*installDir*/, const std::string& /*url*/,
                               int64_t /*seconds*/) {}
    // Whether the release the answer offers may be installed into installDir
    // (signed, for the offered version, not older, not expired): 0, 11 the
    // list or its signature could not be fetched, 18 refused.
    virtual int checkRelease(const std::string& installDir, const std::string& baseUrl,
                             const std::string& fileListUrl) = 0;
    // The release the last accepting checkRelease or checkLocalFiles judged;
    // null when none.
    virtual AcceptedReleasePtr acceptedRelease() { return nullptr; }
    virtual void setUpdaterPath(const std::string& localDir, const std::string& baseUrl,
                                const std::string& packageDir, const std::string& fileListUrl,
                                const std::string& downloadDir) = 0;
    // Files missing or differing in the installation, or minus a load error.
    virtual int checkLocalFiles() = 0;
    // One resumable single-file download of at most maxBytes (a larger
    // file is not kept); returns an error code.
    virtual int downloadFile(const std::string& path, const std::string& url, int64_t maxBytes) = 0;
    // Asks whether the server's copy of a file already here changed since
    // it was fetched (a conditional request) and replaces it when it did;
    // returns an error code.
    virtual int refreshFile(const std::string& path, const std::string& url, int64_t maxBytes) = 0;
    // Whether the user asked to leave while a step waited (closed the window
    // that showed it): the steps after it are not taken.
    virtual bool leaveRequested() { return false; }
    virtual bool launchApplication(const std::string& folder) = 0;
    // Removes what no run of the installation in installDir can use, while
    // no other updater works on it and only in a folder that is the user's:
    // the copies an interrupted finish left and, with downloadsToo (the
    // installation is whole and current), the download folder's contents.
    virtual void tidyInstallation(const std::string& /*installDir*/, bool /*downloadsToo*/) {}
    // Checks the installation folder of the update and takeover roles as an
    // installation session does (nobody else can change it or the way to it)
    // and holds it open from then on: the folder to work in, a path through
    // the held folder (ending in a separator) that a swap of the folder
    // cannot redirect, or empty with the reason in `why` when it is refused.
    virtual std::string holdInstallation(const std::string& programDir, std::string& why) {
        (void)why;
        return programDir;
    }
    // The connections the engine's requests run on, for the rest of the run
    // to share (null: each makes its own).
    virtual std::shared_ptr<SharedConnections> sharedConnections() { return nullptr; }
};

}  // namespace Vexa
