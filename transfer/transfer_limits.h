#pragma once
// The time limits every transfer of the program keeps: a link slower than
// kLowSpeedLimit for kLowSpeedTimeSeconds is given up (and retried or
// resumed by the caller), so a dead connection never holds the user.

namespace Vexa {

inline constexpr long kLowSpeedLimit = 1024;  // bytes per second
inline constexpr long kLowSpeedTimeSeconds = 60;

}  // namespace Vexa
