#include "startup/system_environment.h"

#include "platform/files.h"
#include "platform/network.h"
#include "startup/directories.h"
#include "transfer/error_codes.h"

namespace Vexa {

SystemStartupEnvironment::SystemStartupEnvironment() = default;
SystemStartupEnvironment::~SystemStartupEnvironment() = default;

bool SystemStartupEnvironment::setUpFramework() { return true; }
bool SystemStartupEnvironment::isNetworkAlive() { return platform::isNetworkAlive(); }
std::string SystemStartupEnvironment::modulePath() { return platform::modulePath(); }
std::string SystemStartupEnvironment::commandLine() { return platform::commandLine(); }
bool SystemStartupEnvironment::fileExists(const std::string& p) { return platform::pathExists(p); }
void SystemStartupEnvironment::deleteFile(const std::string& p) { platform::deleteFile(p); }
bool SystemStartupEnvironment::renameFile(const std::string& from, const std::string& to) {
    return platform::moveFile(from, to);
}
bool SystemStartupEnvironment::isDirectory(const std::string& p) { return Vexa::isDirectory(p); }
bool SystemStartupEnvironment::makeDirectories(const std::string& p) {
    return Vexa::makeDirectories(p);
}

// Engine operations not yet wired answer as a server that cannot be reached.
int SystemStartupEnvironment::installRootCertificate(const std::string&, const std::string&) {
    return 1;
}
bool SystemStartupEnvironment::isApplicationRunning() { return false; }
std::string SystemStartupEnvironment::readUserName(const std::string&) { return {}; }
InstalledVersionInfo SystemStartupEnvironment::readInstalledVersion(const std::string&) {
    return {};
}
bool SystemStartupEnvironment::writeNeedInfo(const std::string&) { return true; }
int SystemStartupEnvironment::checkNewVersion(const std::string&, int32_t, const char*, int32_t,
                                              const char*, int32_t&, std::string&, std::string&,
                                              std::string&) {
    return -kErrorNetwork;
}
void SystemStartupEnvironment::setUpdaterPath(const std::string&, const std::string&,
                                              const std::string&, const std::string&,
                                              const std::string&) {}
int SystemStartupEnvironment::checkLocalFiles() { return 0; }
int SystemStartupEnvironment::downloadFile(const std::string&, const std::string&) {
    return kErrorNetwork;
}
bool SystemStartupEnvironment::launchApplication(const std::string&) { return false; }

}  // namespace Vexa
