#pragma once
// The program's fixed names and values.

#include <cstdint>

#include "transfer/installation_files.h"

namespace Vexa {

inline constexpr const char* kProductCode = "RNVEXA";
inline constexpr int32_t kChannel = 7;
inline constexpr const char* kStartArgument = "KXStart";
inline constexpr const char* kPictureFolder = "SJSM";

}  // namespace Vexa
