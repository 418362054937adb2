#pragma once
// The start-up environment of the real program: platform probes, local
// files and the engine. What the user sees (messages, windows, questions)
// is left to a front end deriving from it.

#include <atomic>
#include <memory>

#include "platform/certificate_store.h"
#include "platform/files.h"
#include "startup/startup_environment.h"

namespace Vexa {

class Updater;

// The front end also answers the root store's question before the maker's
// certificate is added (confirmAdd, showing the thumbprint).
class SystemStartupEnvironment : public StartupEnvironment,
                                 public platform::RootCertificateConsent {
public:
    SystemStartupEnvironment();
    ~SystemStartupEnvironment() override;

    bool setUpFramework() override;
    bool isNetworkAlive() override;
    std::string modulePath() override;
    std::string commandLine() override;
    bool fileExists(const std::string& path) override;
    void deleteFile(const std::string& path) override;
    bool renameFile(const std::string& from, const std::string& to) override;
    bool isDirectory(const std::string& path) override;
    bool makeDirectories(const std::string& path) override;
    bool isUsablePicture(const std::string& path) override;

    int installRootCertificate(const std::string& folder, const std::string& fileName) override;
    bool isApplicationRunning() override;
    std::string readUserName(const std::string& path) override;
    InstalledVersionInfo readInstalledVersion(const std::string& path) override;
    bool writeNeedInfo(const std::string& path, const RunContext& context) override;
    int64_t serverAskedToWait() override;
    int64_t backOffUntil(const std::string& installDir, const std::string& url) override;
    void recordBackOff(const std::string& installDir, const std::string& url,
                       int64_t seconds) override;
    int checkNewVersion(const std::string& url, int32_t curVer, const char* prd, int32_t chn,
                        const char* uid, int32_t& targetVersion, std::string& baseUrl,
                        std::string& packageDir, std::string& fileListUrl) override;
    int checkRelease(const std::string& installDir, const std::string& baseUrl,
                     const std::string& fileListUrl) override;
    void setUpdaterPath(const std::string& localDir, const std::string& baseUrl,
                        const std::string& packageDir, const std::string& fileListUrl,
                        const std::string& downloadDir) override;
    int checkLocalFiles() override;
    AcceptedReleasePtr acceptedRelease() override;
    int downloadFile(const std::string& path, const std::string& url, int64_t maxBytes) override;
    int refreshFile(const std::string& path, const std::string& url, int64_t maxBytes) override;
    std::string fileSha256(const std::string& path) override;
    bool launchApplication(const std::string& folder) override;
    std::shared_ptr<SharedConnections> sharedConnections() override;
    std::string holdInstallation(const std::string& programDir, std::string& why) override;
    void logOutcome(const Outcome& outcome) override;
    void logWarning(const std::string& text) override;
    void tidyInstallation(const std::string& installDir, bool downloadsToo) override;
    bool leaveRequested() override { return !keepRunning.load(); }
    // Ends the waiting step within about a second and every later one at
    // once. Any thread.
    void requestLeave();

protected:
    // Says why holdInstallation refused the installation (English), where a
    // front end shows more than the message.
    virtual void reportRefusedFolder(const std::string& why) { (void)why; }

    std::atomic<bool> keepRunning{true};
    // The sequence's own engine object: version check and repair count; it
    // never starts a task and keeps the discarding logger.
    std::unique_ptr<Updater> updater;
    // The installation as holdInstallation checked it, and the path through
    // it ("/proc/self/fd/N/"); empty while none is held.
    platform::FolderPin installation;
    std::string heldDir;
    // The part of a path below the held folder; false when it is not below it.
    bool belowHeld(const std::string& path, std::string& relative) const;
};

}  // namespace Vexa
