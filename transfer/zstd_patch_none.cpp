// Builds without a zstd library (Windows: none is packaged for MinGW):
// nothing is patched, and the client never asks for a patch.
#include "transfer/zstd_patch.h"

namespace Vexa {

bool patchesApplicable() {
    return false;
}

int applyZstdPatch(const std::string&, const std::string&, const std::string&, int64_t) {
    return kPatchDamaged;
}

bool makeZstdPatch(const std::string&, const std::string&, const std::string&, int) {
    return false;
}

}  // namespace Vexa
