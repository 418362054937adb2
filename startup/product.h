#pragma once
// The program's fixed names and values.

#include <cstdint>

namespace Vexa {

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
