#pragma once
// The names of the program's own files: the package's programs and
// pictures, and what the program keeps in an installation. A file list may
// name none of the kept ones (file_list.h's isSafeItemPath), so one place
// holds them all.

#include "platform/files.h"

namespace Vexa {

// The package's programs and the pictures of the update server.
inline constexpr const char* kUpdaterFileName = "KX.exe";
inline constexpr const char* kMainAppFileName = "OstrelKX.exe";
inline constexpr const char* kSetupFileName = "ZOVovED.exe";
inline constexpr const char* kNotesPicture = "shuoming.bmp";
inline constexpr const char* kRepairPicture = "xiufu.bmp";
inline constexpr const char* kAnimationPicture = "play.gif";
inline constexpr const char* kRootCertFileName = "rnqu_root_ca.crt";

// Files of an installation the program reads or writes.
inline constexpr const char* kFileListName = "file.lst";  // the installed version's list
inline constexpr const char* kNeedInfoName = "needInfo.lst";
inline constexpr const char* kCustomXmlName = "custom.xml";
inline constexpr const char* kLoginSourceName = "LoginSource.txt";

// What the program keeps there for itself.
inline constexpr const char* kDownloadFolderName = "tmp";
inline constexpr const char* kLockFileName = ".vexa-update.lock";
// The installation's own random identity: where it stands in a staged
// rollout. Kept here, never sent anywhere.
inline constexpr const char* kIdentityName = ".vexa-identity";
// Servers that asked for patience, and until when (update/back_off.h).
inline constexpr const char* kBackOffName = ".vexa-backoff";
inline constexpr const char* kReleaseRecordName = ".vexa-release";
inline constexpr const char* kDigestRecordName = ".vexa-digests";
inline constexpr const char* kReplacingSuffix =
    platform::kReplacingSuffix;  // a record being replaced
// Beside a file while it arrives: its transfer's state record.
inline constexpr const char* kStateFileSuffix = ".download_cfg";
// Beside a file while it is copied into place (the platform's temporary copy).
inline constexpr const char* kCopySuffix = platform::kCopySuffix;
// Beside a file in the download folder while its patch arrives.
inline constexpr const char* kPatchSuffix = ".vexa-patch";
// Beside a gzip file in the download folder while a patch of its
// decompressed contents is applied: the old and the new contents.
inline constexpr const char* kContentsSuffix = ".vexa-contents";
// In a package folder on the server: the patches from older versions.
inline constexpr const char* kPatchFolderName = "file.lst.patches";

}  // namespace Vexa
