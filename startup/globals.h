#pragma once
// Process-wide values shared by the start-up sequence and the windows.

#include <cstdint>
#include <string>

namespace Vexa {

// The update server's version-check URL: the build's configured URL, or the
// VEXA_UPDATE_CHECK_URL environment variable when it is set (staging servers,
// tests). Set before anything runs; tests in one process may point it at
// their own server.
extern std::string updateCheckUrl;

extern std::string currentUserName;      // from "custom.xml"; empty until read
extern int32_t installedVersion;         // from "file.lst"; 0 until read
extern std::string installedVersionStr;  // from "file.lst"; empty until read

// Fixed values of the program.
inline constexpr const char* kProductCode = "RNVEXA";
inline constexpr int32_t kChannel = 7;
inline constexpr const char* kUpdaterFileName = "KX.exe";
inline constexpr const char* kMainAppFileName = "OstrelKX.exe";
inline constexpr const char* kStartArgument = "KXStart";
inline constexpr const char* kSetupFileName = "ZOVovED.exe";
inline constexpr const char* kPictureFolder = "SJSM";
inline constexpr const char* kNotesPicture = "shuoming.bmp";
inline constexpr const char* kRepairPicture = "xiufu.bmp";
inline constexpr const char* kAnimationPicture = "play.gif";
inline constexpr const char* kDownloadFolderName = "tmp";
inline constexpr const char* kRootCertFileName = "rnqu_root_ca.crt";

}  // namespace Vexa
