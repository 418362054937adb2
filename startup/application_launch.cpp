#include "startup/application_launch.h"

#include "platform/processes.h"
#include "startup/product.h"

namespace Vexa {

bool isApplicationRunning() {
    return isProgramRunning(kMainAppFileName);
}

bool isProgramRunning(const std::string& fileName) {
    const long me = platform::currentUserId();
    for (const platform::ProcessInfo& process : platform::listProcesses()) {
        // Another user's program of that name is theirs to run: counting it
        // would let anyone keep everyone else from installing.
        if (process.userId != me) continue;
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
