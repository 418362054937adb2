/*
 * Sums the bytes an upgrade would fetch by comparing the release's parsed list with a
 * path-to-digest map of the installed list, and uses a patch's size where the patch starts from
 * the installed digest.
 */
#include "update/download_estimate.h"

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "transfer/local_record.h"
#include "update/file_list.h"
#include "update/release_index.h"

namespace Vexa {

int64_t estimatedDownloadBytes(const AcceptedRelease& release, const std::string& installedList) {
    std::vector<FileItem> offered;
    std::istringstream listed(release.list);
    if (parseItemList(listed, offered) < 0) return -1;
    // A missing or unreadable installed list: every file is fetched.
    std::map<std::string, std::string> installed;
    std::vector<FileItem> had;
    std::ifstream in;
    // An installed list that is missing or too large leaves the stream closed, so installed stays
    // empty and every file counts.
    if (localRecordFits(installedList, kMaxFileListBytes)) in.open(installedList, std::ios::binary);
    if (in && parseItemList(in, had) >= 0)
        for (FileItem& item : had) installed.emplace(std::move(item.path), std::move(item.md5));
    int64_t total = 0;
    for (const FileItem& item : offered) {
        // Folders carry no bytes.
        if (item.md5 == kFolderDigest) continue;
        const auto old = installed.find(item.path);
        if (old != installed.end() && old->second == item.md5) continue;
        int64_t bytes = item.size;
        if (release.patches && old != installed.end()) {
            const auto patch = release.patches->files.find(item.path);
            // With installed digest A, a 40 MiB file whose patch has sourceMd5 A and size 2 MiB
            // counts as 2 MiB. A patch from any other digest leaves it at 40 MiB.
            if (patch != release.patches->files.end() && patch->second.sourceMd5 == old->second)
                bytes = patch->second.size;
        }
        total += bytes;
    }
    return total;
}

}  // namespace Vexa
