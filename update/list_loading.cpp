// The Updater's file list: fetched and judged as a release once per run,
// then parsed into items with their download URLs.

#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "transfer/error_codes.h"
#include "transfer/installation_files.h"
#include "transfer/local_record.h"
#include "transfer/text_utils.h"
#include "transfer/zstd_patch.h"
#include "update/file_list.h"
#include "update/release_check.h"
#include "update/release_verifier.h"
#include "update/updater.h"

namespace Vexa {

namespace {

constexpr int32_t kLineLoadItemList = 452;
constexpr int32_t kLineCheckRelease = 470;

bool isHttpUrl(const std::string& url) {
    return matchPrefix("http://", url.c_str(), nullptr) ||
           matchPrefix("https://", url.c_str(), nullptr);
}

// The version the installation's own list names (its files are that
// version's, bar local changes); -1 without one.
int32_t installedListVersion(const std::string& installDir) {
    if (installDir.empty()) return -1;
    const std::string path = platform::appendPath(installDir, kFileListName);
    if (!localRecordFits(path, kMaxFileListBytes)) return -1;
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    const int32_t version = readListVersion(in).number;
    return version > 0 ? version : -1;
}

}  // namespace

void Updater::setReleaseKeys(std::vector<ReleaseKey> keys) {
    releaseKeys = std::move(keys);
}

void Updater::useRelease(AcceptedReleasePtr release) {
    accepted = std::move(release);
    if (!accepted) return;
    offeredVersion = accepted->version;
    askedVersion = accepted->installedVersion;
    answerOverHttps = accepted->overHttps;
}

bool Updater::checkedOverHttps() const {
    return answerOverHttps;
}

int Updater::obtainList(const std::string& url, const std::string& siteBase,
                        const std::string& installDir, std::string& list) {
    // The release judged before in this run is the one installed: its list
    // is not fetched again, so a server cannot answer a second fetch with
    // another list than the one judged.
    if (accepted && accepted->fileListUrl == url) {
        list = accepted->list;
        return kErrorOk;
    }
    BoundedFetcher::Limits limits;
    limits.maxBytes = kMaxFileListBytes;
    limits.timeoutSeconds = releaseListTimeout;
    limits.lowSpeedSeconds = lowSpeedTime;
    std::string listUrl = url;  // where the list came from
    // Its ".gz" where the site has one (the judged bytes are the unpacked
    // ones), else the list as it is.
    constexpr BoundedFetcher::Form kListForm = BoundedFetcher::Form::PackedElsePlain;
    bool packed = false;
    if (fetcher.fetch(url, limits, list, kListForm, &packed) != BoundedFetcher::Result::Ok) {
        logMessage(logger, kLevelError, "Vexa::Updater::loadItemListFromURL", kLineLoadItemList,
                   "The file list could not be fetched (HTTP status %ld): %s", fetcher.lastStatus(),
                   url.c_str());
        // The base may be down while the mirrors of the release accepted
        // last hold the same tree; the list's signature decides either way.
        const std::string root = packagePrefix(siteBase, std::string());
        listUrl.clear();
        if (!accepted && !installDir.empty() && !root.empty() && url.rfind(root, 0) == 0) {
            const std::string recordPath = platform::appendPath(installDir, kReleaseRecordName);
            for (const std::string& mirror : readReleaseRecord(recordPath).mirrors) {
                if (answerOverHttps && mirror.rfind("https://", 0) != 0) continue;
                const std::string other = mirror + url.substr(root.size());
                if (fetcher.fetch(other, limits, list, kListForm, &packed) ==
                    BoundedFetcher::Result::Ok) {
                    logMessage(logger, kLevelCount, "Vexa::Updater::loadItemListFromURL",
                               kLineLoadItemList, "The file list came from the mirror %s",
                               mirror.c_str());
                    listUrl = other;
                    break;
                }
            }
        }
        if (listUrl.empty())
            return fetcher.proxyAskedForPassword() ? kErrorProxyPassword : kErrorNetwork;
    }
    if (accepted) {
        if (list == accepted->list) return kErrorOk;
        logStatusMessage(logger, kLevelError, "Vexa::Updater::loadItemListFromURL",
                         kLineLoadItemList, kErrorReleaseRefused,
                         "Release refused: the list at %s differs from the release accepted "
                         "before (list %s)",
                         url.c_str(), accepted->fileListUrl.c_str());
        return kErrorReleaseRefused;
    }
    ReleaseQuery query;
    query.baseUrl = siteBase;
    query.fileListUrl = listUrl;
    query.installDir = installDir;
    query.offeredVersion = offeredVersion;
    query.installedVersion = askedVersion;
    query.overHttps = answerOverHttps;
    query.timeoutSeconds = answerTimeout;
    query.indexTimeoutSeconds = releaseListTimeout;
    query.lowSpeedSeconds = lowSpeedTime;
    query.patchSourceVersion = patchesApplicable() ? installedListVersion(installDir) : -1;
    query.packedMetadata = packed;
    if (!patchesApplicable() && askedVersion > 0)
        logMessage(logger, kLevelWarning, "Vexa::Updater::loadItemListFromURL", kLineLoadItemList,
                   "This build applies no patches: changed files are fetched whole");
    if (query.installedVersion > 0) query.identity = installationIdentity(installDir);
    AcceptedRelease release;
    switch (judgeFetchedRelease(fetcher, logger, releaseKeys, query, list, release)) {
        case ReleaseVerdict::Accepted:
            release.fileListUrl = url;  // the list asked for, wherever it came from
            accepted = std::make_shared<const AcceptedRelease>(std::move(release));
            return kErrorOk;
        case ReleaseVerdict::Withheld:
            return kErrorReleaseWithheld;
        case ReleaseVerdict::NotFetched:
            return fetcher.proxyAskedForPassword() ? kErrorProxyPassword : kErrorNetwork;
        case ReleaseVerdict::Refused:
            return kErrorReleaseRefused;
        case ReleaseVerdict::Expired:
            return kErrorReleaseExpired;
        case ReleaseVerdict::ClockWrong:
            return kErrorClockWrong;
    }
    return kErrorReleaseRefused;
}

int Updater::checkRelease(const std::string& baseUrl_, const std::string& fileListUrl_,
                          const std::string& installDir) {
    int32_t result = kErrorOk;
    MethodTrace trace(logger, "Vexa::Updater::checkRelease", kLineCheckRelease, &result,
                      kLevelEntry, "list=%s, installation=%s", fileListUrl_.c_str(),
                      installDir.c_str());
    if (!isHttpUrl(fileListUrl_)) {
        logStatusMessage(logger, kLevelError, "Vexa::Updater::checkRelease", kLineCheckRelease,
                         kErrorReleaseRefused,
                         "Release refused: the file list URL is not http(s): %s",
                         fileListUrl_.c_str());
        return result = kErrorReleaseRefused;
    }
    std::string list;
    return result = obtainList(fileListUrl_, baseUrl_, installDir, list);
}

int Updater::loadItemListFromURL(const std::string& url, std::vector<FileItem>& list) {
    int32_t result = kErrorOk;
    MethodTrace trace(logger, "Vexa::Updater::loadItemListFromURL", kLineLoadItemList, &result,
                      kLevelEntry, "url=%s, list size=%d", url.c_str(), int(list.size()));
    const size_t firstNew = list.size();
    // Only the server's list counts: a local path from the version answer
    // would let the answer point at any file of the machine.
    const bool https = matchPrefix("https://", url.c_str(), nullptr) != nullptr;
    if (!https && (checkedOverHttps() || !matchPrefix("http://", url.c_str(), nullptr))) {
        logStatusMessage(logger, kLevelError, "Vexa::Updater::loadItemListFromURL",
                         kLineLoadItemList, kErrorReleaseRefused,
                         "Release refused: the file list URL is not %s: %s",
                         checkedOverHttps() ? "https" : "http(s)", url.c_str());
        return result = kErrorReleaseRefused;
    }
    std::string fetched;
    const bool judgedBefore = accepted != nullptr;
    if (const int obtained = obtainList(url, baseUrl, localDir, fetched); obtained != kErrorOk)
        return result = obtained;
    // A release whose list turns out unusable is no accepted release: the
    // next load judges what it fetches anew.
    struct Unaccept {
        Updater& engine;
        bool keep;
        ~Unaccept() {
            if (!keep) engine.accepted.reset();
        }
    } unaccept{*this, true};
    // The fetched list is also the installation's record of its version:
    // without it the copy would leave the old record beside new files.
    const std::string copy = platform::appendPath(downloadDir, kFileListName);
    std::istringstream whole(fetched);
    if (!downloadDir.empty() && !platform::isDirectory(downloadDir))
        (void)platform::createDirectories(downloadDir);  // a failure shows as the save's
    if (!downloadDir.empty() && saveStreamToFile(whole, copy) != 0) {
        logStatusMessage(logger, kLevelError, "Vexa::Updater::loadItemListFromURL",
                         kLineLoadItemList, kErrorOpenFile, "Cannot save the file list as %s",
                         copy.c_str());
        return result = kErrorOpenFile;
    }
    std::istringstream in(fetched);
    const int parsed = parseItemList(in, list);
    if (parsed == -2)
        logStatusMessage(logger, kLevelError, "Vexa::Updater::loadItemListFromURL",
                         kLineLoadItemList, kErrorIllegalData,
                         "File list refused: a line is longer than %d bytes or holds a NUL byte",
                         int(kMaxListLine));
    unaccept.keep = judgedBefore;
    if (parsed < 0) return result = kErrorIllegalData;

    // A list naming a place outside the installation is refused whole.
    for (size_t i = firstNew; i < list.size(); ++i) {
        if (isSafeItemPath(list[i].path)) continue;
        logStatusMessage(logger, kLevelError, "Vexa::Updater::loadItemListFromURL",
                         kLineLoadItemList, kErrorIllegalData,
                         "Illegal path in file list (outside the installation, empty, or one of "
                         "the program's own files): %s",
                         list[i].path.c_str());
        list.resize(firstNew);
        return result = kErrorIllegalData;
    }
    unaccept.keep = true;
    const std::string prefix = packagePrefix(baseUrl, remoteDir);
    packageBases.assign(1, prefix);
    if (accepted)
        for (const std::string& mirror : accepted->mirrors)
            packageBases.push_back(packagePrefix(mirror, remoteDir));
    const ReleaseIndex* index = accepted ? accepted->index.get() : nullptr;
    const PatchIndex* patches = accepted ? accepted->patches.get() : nullptr;
    for (size_t i = firstNew; i < list.size(); ++i) {
        FileItem& item = list[i];
        item.url = prefix + encodeItemPath(item.path);
        if (index) {
            // The judge saw every file of this very list in the index.
            const auto found = index->files.find(item.path);
            if (found != index->files.end()) item.sha256 = found->second.sha256;
        }
        if (patches && item.md5 != kFolderDigest) {
            const auto patch = patches->files.find(item.path);
            if (patch != patches->files.end()) {
                item.patchUrl = prefix + encodeItemPath(patchFilePath(patches->from, item.path));
                item.patchSize = patch->second.size;
                item.patchSourceMd5 = patch->second.sourceMd5;
                item.patchTargetSha256 = patch->second.targetSha256;
                item.patchOfContents = patch->second.ofContents;
                item.patchSourceContentBytes = patch->second.sourceContentBytes;
                item.patchTargetContentBytes = patch->second.targetContentBytes;
                item.patchGzip = patch->second.gzip;
            }
        }
    }
    return result;
}

}  // namespace Vexa
