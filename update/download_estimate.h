#pragma once
// What an offered upgrade will fetch, told before it starts.

#include <cstdint>
#include <string>

#include "update/accepted_release.h"

namespace Vexa {

// The bytes an upgrade to the release fetches at most: each listed file
// that the installed list (installedList, the installation's "file.lst")
// does not name with the same digest counts with its listed size, or with
// its patch's size where the release offers one from the installed digest.
// Transfers come packed, so fewer bytes usually move; files damaged since
// they were installed are found only by the check and come on top. -1 when
// the release's list cannot be read.
int64_t estimatedDownloadBytes(const AcceptedRelease& release, const std::string& installedList);

}  // namespace Vexa
