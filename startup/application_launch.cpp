#include "startup/application_launch.h"

#include "platform/processes.h"
#include "startup/product.h"

namespace Vexa {

bool isApplicationRunning() {
    return isProgramRunning(kMainAppFileName);
}

bool isProgramRunning(const std::string& fileName) {
    for (const platform::ProcessInfo& process : platform::listProcesses()) {
        // A script started under the name runs its interpreter's file but
        // keeps the name as its process name; either one counts.
        if (process.executableName == fileName || process.commandName == fileName) return true;
    }
    return false;
}

bool launchApplication(const std::string& folder) {
    return platform::spawnDetached(folder + kMainAppFileName, {kStartArgument}, folder);
}

bool enableDebugPrivilege() {
    return platform::enableDebugPrivilege();
}

}  // namespace Vexa
