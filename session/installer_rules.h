#pragma once
// The installer window's folder rules, shared by every front end.

#include <string>
#include <vector>

namespace Vexa {

// The default folder offered: ~/dorlamenko/Vexa/.
std::string defaultInstallFolder();

// The folder the field offers: the one an unfinished first installation
// was going into while its folder is still there (so the next run resumes
// what it fetched), else the default.
std::string offeredInstallFolder();

// The per-user record of an unfinished first installation (in the user's
// state folder): set when its download starts, dropped once it is
// installed. A record that cannot be written is only logged by the caller.
[[nodiscard]] bool rememberUnfinishedInstallation(const std::string& installDir);
void forgetUnfinishedInstallation();

// The installation folder for a folder typed or chosen: "VEXA/" appended
// when it ends in "/" or "\", else "/VEXA/". The field keeps what was typed.
std::string installDirForFolder(const std::string& folder);

// Makes sure the folder exists (creating it with its parents). False when
// it does not and cannot be made. The folders it made go into `created`
// (outermost first) when given.
[[nodiscard]] bool prepareInstallFolder(const std::string& installDir,
                                        std::vector<std::string>* created = nullptr);

// Removes the folders prepareInstallFolder made, innermost first, as long
// as they are empty: an installation that failed before anything was
// installed leaves no trace, and nothing in them is ever deleted.
void removeEmptyFolders(const std::vector<std::string>& created);

// The agreement shown beside the installer (GBK).
std::string agreementText();

namespace InstallerText {
extern const char* const kCreateFailed;
}

}  // namespace Vexa
