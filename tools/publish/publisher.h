#pragma once
// Turns a release folder into the static tree an update server serves:
//   <site>/<package>/...            every file plain and (by default) as .gz
//   <site>/<package>/file.lst       the file list of the version
//   <site>/update_check/update_info.php   the version answer
//   <site>/SJSM/...                 optional pictures (notes, repair, animation)
// Each version gets its own package folder, built aside and moved into place;
// the answer is replaced atomically, last, so clients downloading an older
// version are never disturbed.

#include <string>
#include <vector>

namespace VexaPublish {

struct Options {
    std::string releaseDir;
    std::string siteDir;
    int version = 0;
    std::string versionText;
    std::string baseUrl;        // e.g. https://updates.example.com/ (ends with "/")
    std::string packageDir;     // e.g. pkg2
    std::vector<std::string> plainOnly;  // glob patterns of files not given a .gz form
    std::string picturesDir;    // optional: copied into <site>/SJSM/
    bool force = false;         // publish a version not above the current one
    int gzipLevel = 9;
};

struct Result {
    bool ok = false;
    std::string error;  // what went wrong, for the user
    int files = 0;
    int folders = 0;
};

// Publishes; on any error the site is left exactly as it was.
Result publish(const Options& options);

// The version the site currently answers with; -1 when it has none.
int publishedVersion(const std::string& siteDir);

// True when a relative path can be carried by a file list line (no comma,
// no line break, no leading or trailing blank or tab in any part).
bool listablePath(const std::string& relative);

}  // namespace VexaPublish
