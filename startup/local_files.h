#pragma once
// The small files that connect the updater with the installed application:
// "custom.xml" (who is logged in), "file.lst" (installed version),
// "needInfo.lst" (machine, user and version for the application) and
// "LoginSource.txt" (installation channel).

#include <string>

#include "platform/files.h"
#include "startup/startup_environment.h"

namespace Vexa {

// The "Username" attribute of the last "CurLoginInUserName" child of
// "Configs" that has attributes or children. Empty when the file is missing,
// is not well-formed, lacks the "Configs" root, or a matching element lacks
// "Username". Bytes pass through unchanged.
std::string readUserName(const std::string& path);

// "version" (leading decimal number, atoi rules) and "version_str" lines,
// split at the last "="; 0 and empty for whatever is not found.
InstalledVersionInfo readInstalledVersion(const std::string& path);

// The hardware address of the first adapter as decimal bytes run together;
// the Unix time when there is none.
std::string machineIdString();

// The five lines of "needInfo.lst", each ending CR CR LF as the installed
// application expects.
std::string needInfoText(const std::string& machineId, const std::string& userName, int32_t version,
                         const std::string& versionText);

// Writes "needInfo.lst" from what the run knows. False when it cannot be
// written; the caller shows the path.
[[nodiscard]] bool writeNeedInfo(const std::string& path, const RunContext& context);
// The same into the checked installation folder, never through a link.
[[nodiscard]] bool writeNeedInfo(const platform::FolderPin& folder, const RunContext& context);

// Writes "LoginSource.txt" holding the channel "7" into the folder. False
// (and nothing written) when it cannot be created.
[[nodiscard]] bool writeLoginSource(const std::string& folder);
// The same into the checked installation folder, never through a link.
[[nodiscard]] bool writeLoginSource(const platform::FolderPin& folder);

// True when the file is a picture the windows can show: a regular file, not
// empty, starting with a BMP, GIF, PNG or JPEG signature.
bool isUsablePicture(const std::string& path);

}  // namespace Vexa
