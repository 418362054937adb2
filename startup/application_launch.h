#pragma once
// Finding a running main application and handing over to it.

#include <string>

namespace Vexa {

// True when some process of the user's runs a program file named
// "OstrelKX.exe", compared byte for byte (case matters). The caller's own
// process counts: an updater started under that name finds itself. Other
// users' processes do not count.
bool isApplicationRunning();

// The same test for any program file name: a process of the user's counts
// when its program file's name or its own process name equals `fileName`
// exactly.
bool isProgramRunning(const std::string& fileName);

// Starts folder + "OstrelKX.exe" with the single argument "KXStart" in the
// folder (which ends in a separator), detached: the updater neither waits
// for it nor watches it. True when the program was started.
bool launchApplication(const std::string& folder);

// Called before each window; nothing to enable on this platform. Callers
// ignore the result.
bool enableDebugPrivilege();

}  // namespace Vexa
