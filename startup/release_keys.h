#pragma once
// The maker's release keys, built into the program like its root
// certificate (build option VEXA_RELEASE_PUBLIC_KEYS).

#include <vector>

#include "update/release_signature.h"

namespace Vexa {

// The built-in keys; empty in a build made without keys, which then
// installs unsigned releases.
const std::vector<ReleaseKey>& builtInReleaseKeys();

}  // namespace Vexa
