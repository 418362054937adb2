#include <algorithm>
#include <curl/curl.h>

#include "platform/files.h"
#include "transfer/error_codes.h"
#include "transfer/gunzip.h"
#include "transfer/installation_files.h"
#include "transfer/resumable_download.h"
#include "transfer/zstd_patch.h"
#include "update/file_list.h"
#include "update/md5.h"
#include "update/release_index.h"
#include "update/download_task.h"
#include "update/updater.h"

namespace Vexa {

namespace {
constexpr int32_t kLineDownload = 689;
constexpr int32_t kLineCreateDir = 745;

int64_t packedSizeBound(int64_t size) {
    // Deflate's worst case stores the data in 64 KiB blocks of 5 bytes'
    // overhead; 1/1024 and 64 KiB for the header (a name, an extra field)
    // and the trailer leave room for any real gzip of the file.
    return size + size / 1024 + int64_t(64) * 1024;
}
}  // namespace

void Updater::setCurrentFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(currentFileMutex);
    currentFile = path;
}

std::string Updater::currentFileName() const {
    std::lock_guard<std::mutex> lock(currentFileMutex);
    return currentFile;
}

int Updater::createDir(const FileItem& item, const std::string& folder) {
    return createDirLogged(item, folder, logger);
}

int Updater::createDirLogged(const FileItem& item, const std::string& folder, Logger* log) {
    int32_t result = kErrorOk;
    MethodTrace trace(log, "Vexa::Updater::createDir", kLineCreateDir, &result, kLevelEntry,
                      "downloadDir=%s, item.path=%s", folder.c_str(), item.path.c_str());
    const std::string path = itemLocalPath(folder, item.path);
    if (platform::hasLinkBelow(folder, itemLocalPath("", item.path)))
        return result = kErrorOpenFile;
    if (platform::isDirectory(path)) return result;
    if (platform::pathExists(path)) return result = kErrorFileExists;
    // Made one part at a time without following a link: one put on the way
    // after the check above leads nowhere.
    if (!platform::createFoldersBelow(folder, itemLocalPath("", item.path))) {
        log->log(kLevelError, 0, 0, "a folder cannot be made", kErrorDiskIo,
                 "Vexa::Updater::createDir", kLineCreateDir);
        return result = kErrorDiskIo;
    }
    return result;
}

size_t Updater::baseCount(const FileItem& item) const {
    // Items not made from the list's own prefix have no other base.
    if (packageBases.size() < 2 || item.url.rfind(packageBases[0], 0) != 0) return 1;
    return packageBases.size();
}

std::string Updater::urlOnBase(const std::string& url, size_t base) const {
    if (base == 0 || base >= packageBases.size() || url.rfind(packageBases[0], 0) != 0) return url;
    return packageBases[base] + url.substr(packageBases[0].size());
}

int Updater::download(const FileItem& item, const std::string& folder) {
    return fetchItem(item, folder,
                     Transfer{fetcher.freshHandle(), &currentFileBytes, task->activeRun.load(),
                              logger, &onTransferProgress, this});
}

Updater::PatchMemory::Hold::Hold(PatchMemory& memory_, int64_t bytes_)
    : memory(memory_), bytes(std::min(bytes_, kBudget)) {
    std::unique_lock<std::mutex> lock(memory.mutex);
    memory.freed.wait(lock, [&] { return memory.inUse + bytes <= kBudget; });
    memory.inUse += bytes;
}

Updater::PatchMemory::Hold::~Hold() {
    {
        std::lock_guard<std::mutex> lock(memory.mutex);
        memory.inUse -= bytes;
    }
    memory.freed.notify_all();
}

namespace {

// One form of an item (packed or plain) through a resumable transfer, with
// one fresh restart when the remote file changed. The raw transfer code.
struct FormResult {
    int code = 0;
    std::string extraMessage;
    int64_t bytes = 0;        // the form's size once it has arrived
    int64_t retryAfter = -1;  // what a 429 or 503 asked to wait
    bool answered = true;     // some status came back (unknown counts as one)
};

// The form failed without a word from the server: no connection, a TLS
// handshake or a request left unanswered. A local fault (a full disk) or
// a stop is no sign of a dead server.
bool unanswered(const FormResult& r) {
    if (r.answered) return false;
    return r.code == kTransferHeadFailed ||
           (r.code > 0 && r.code < 1000 && r.code != CURLE_WRITE_ERROR &&
            r.code != CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace

int Updater::fetchItem(const FileItem& item, const std::string& folder, const Transfer& how) {
    int32_t result = kErrorOk;
    Logger* const log = how.log;
    MethodTrace trace(log, "Vexa::Updater::download", kLineDownload, &result, kLevelEntry,
                      "downloadDir=%s, item.file=%s, MD5=%s, item.url=%s", folder.c_str(),
                      item.path.c_str(), item.md5.c_str(), item.url.c_str());
    if (item.md5 == kFolderDigest) return result = createDirLogged(item, folder, log);

    const std::string target = itemLocalPath(folder, item.path);
    const std::string packedTarget = target + ".gz";
    // Written only beneath the download folder: never through a link there.
    const std::string relative = itemLocalPath("", item.path);
    if (platform::hasLinkBelow(folder, relative) ||
        platform::hasLinkBelow(folder, relative + ".gz")) {
        logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload, kErrorOpenFile,
                         "Refused to write %s: a link is in its way", target.c_str());
        return result = kErrorOpenFile;
    }

    // A list need not name every folder of its files.
    // A failure shows when the file itself cannot be written.
    const std::string parent = platform::parentFolder(target);
    if (!parent.empty() && !platform::isDirectory(parent))
        (void)platform::createFoldersBelow(folder, platform::parentFolder(relative));

    const int64_t listed = std::max<int64_t>(item.size, 0);
    const bool mirrored = baseCount(item) > 1;
    const std::string url = urlOnBase(item.url, how.base);
    // Both forms report their progress alike; they differ only in names,
    // the bound on their bytes, and the unpacking after.
    auto fetchForm = [&](const std::string& path, const std::string& url, int64_t bound) {
        ResumableDownload transfer(path, url, true, how.handle);
        transfer.progressHook = how.hook;
        transfer.progressHookUser = how.hookUser;
        transfer.lowSpeedTime = lowSpeedTime;
        transfer.maxBytes = bound;
        transfer.keepRunning = how.keepRunning;
        transfer.progressCounter = how.bytes;
        transfer.connections = how.connections;
        // perform prepares itself: a fresh file costs one GET, a recorded
        // one a header-only request and a ranged GET.
        FormResult r{transfer.perform(), {}};
        if (r.code == kTransferStateMismatch && mirrored) {
            // A record made on another base: its bytes cannot be vouched for here.
            transfer.reset();
            removeTransfer(path);
            r.code = transfer.perform();
        }
        if (r.code == kTransferRemoteChanged) {
            transfer.reset();
            r.code = transfer.perform();
        }
        r.extraMessage = transfer.extraMessage;
        r.retryAfter = transfer.retryAfter;
        long status = 0;
        if (how.handle &&
            curl_easy_getinfo(how.handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            r.answered = status != 0;
        platform::FileIdentity arrived;
        if (r.code == kTransferOk && platform::regularFileIdentity(path, arrived))
            r.bytes = arrived.size;
        return r;
    };
    // The listed MD5, the SHA-256 the release names and, for a patched
    // file, the patch index's: kErrorOk or the reason in the log.
    auto verify = [&](const std::string& extraSha256) {
        std::string digest;
        if (!md5OfFile(target, digest) || digest != item.md5) {
            logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload,
                             kErrorInvalidFile, "%s does not have the listed digest",
                             target.c_str());
            // Never this file: kept, it would only be fetched again.
            platform::deleteFile(target);
            return kErrorInvalidFile;
        }
        // MD5 only finds accidents; the signed index binds every byte.
        for (const std::string* named : {&item.sha256, &extraSha256}) {
            if (named->empty()) continue;
            if (!sha256OfFile(target, digest) || digest != *named) {
                logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload,
                                 kErrorInvalidFile,
                                 "%s does not have the SHA-256 the release names", target.c_str());
                platform::deleteFile(target);
                return kErrorInvalidFile;
            }
        }
        // Files arrive without execute bits; the package's programs need them,
        // and a program that cannot be started is no valid copy of it.
        if (platform::looksExecutable(target) && !platform::makeExecutable(target))
            return kErrorDiskIo;
        return kErrorOk;
    };

    // A patch from the very bytes installed moves a fraction of the file.
    // Whatever goes wrong with it, the whole file is fetched instead, in this
    // attempt; the attempts after it fetch the whole file only.
    if (how.tryPatch && !item.patchUrl.empty() && !item.installedMd5.empty() &&
        item.installedMd5 == item.patchSourceMd5 && !localDir.empty() &&
        !platform::hasLinkBelow(folder, relative + kPatchSuffix)) {
        const std::string patchTarget = target + kPatchSuffix;
        std::string why;
        const FormResult got =
            fetchForm(patchTarget, urlOnBase(item.patchUrl, how.base), item.patchSize);
        if (how.keepRunning && !how.keepRunning->load()) {
            // Ended unanswered (a stop, or the base judged dead meanwhile):
            // the next base may still offer the patch.
            if (mirrored && how.patchUnasked) *how.patchUnasked = true;
            return result = mapTransferCode(got.code);
        }
        // A base that fails (unreachable, refusing) fails for the whole file
        // too: with a mirror to go to, asking it again would be a wasted request.
        const bool baseFailed = got.code == kTransferBadStatus || got.code == kTransferHeadFailed ||
                                (got.code > 0 && got.code < 1000 && got.code != CURLE_WRITE_ERROR);
        if (mirrored && baseFailed) {
            if (how.patchUnasked) *how.patchUnasked = true;
            if (how.retryAfter) *how.retryAfter = got.retryAfter;
            if (how.unanswered) *how.unanswered = unanswered(got);
            logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload, 0,
                             "Error occurred while downloading, raw error code:%d, extra msg: %s.",
                             got.code, got.extraMessage.c_str());
            return result = mapTransferCode(got.code);
        }
        if (got.code != kTransferOk) {
            why = "the patch could not be fetched (" + std::to_string(got.code) + ")";
            if (got.code == kTransferTooLarge) removeTransfer(patchTarget);
        } else {
            // Bytes of an earlier whole-file transfer, plain or packed, are no
            // part of the result.
            removeTransfer(target);
            removeTransfer(packedTarget);
            int applied;
            {
                const PatchMemory::Hold hold(patchMemory, listed + kPatchDecoderBytes);
                applied =
                    applyZstdPatch(itemLocalPath(localDir, item.path), patchTarget, target, listed);
            }
            removeTransfer(patchTarget);
            if (applied == kPatchShortWrite || applied == kPatchCreateOutput) {
                logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload,
                                 kErrorDiskIo, "Cannot write %s", target.c_str());
                platform::deleteFile(target);
                return result = kErrorDiskIo;
            }
            if (applied != kPatchOk) {
                why = "it does not apply (" + std::to_string(applied) + ")";
            } else if (const int verified = verify(item.patchTargetSha256);
                       verified == kErrorOk || verified == kErrorDiskIo) {
                if (verified == kErrorOk) {
                    ++patchedFiles;
                    patchBytes += uint64_t(got.bytes);
                    patchedFileBytes += uint64_t(listed);
                }
                return result = verified;
            } else {
                why = "the patched file is not the listed one";
            }
            platform::deleteFile(target);
        }
        logMessage(log, kLevelWarning, "Vexa::Updater::download", kLineDownload,
                   "The patch of %s is not used, %s: the whole file is fetched", item.path.c_str(),
                   why.c_str());
    }

    bool packed = true;
    FormResult fetched = fetchForm(packedTarget, url + ".gz", packedSizeBound(listed));
    if (fetched.code == kTransferNotFound) {
        // The server holds this file only as it is.
        packed = false;
        fetched = fetchForm(target, url, listed);
    }
    const int code = fetched.code;
    if (how.retryAfter) *how.retryAfter = fetched.retryAfter;
    if (how.unanswered) *how.unanswered = code != kTransferOk && unanswered(fetched);
    if (code != kTransferOk) {
        logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload, 0,
                         "Error occurred while downloading, raw error code:%d, extra msg: %s.",
                         code, fetched.extraMessage.c_str());
        if (code == kTransferTooLarge) {
            // Bytes that can never be this file are not kept for a resume.
            removeTransfer(packed ? packedTarget : target);
            return result = kErrorInvalidFile;
        }
        // A target that refused bytes (a full disk) is no network fault:
        // telling the user to check the network would send them astray.
        if (code == CURLE_WRITE_ERROR) return result = kErrorDiskIo;
        return result = mapTransferCode(code);
    }
    if (packed) {
        // Unpacked no further than the listed size: a bomb stops at once.
        const int unpacked = gunzipFile(packedTarget, target, listed);
        if (unpacked != kGunzipOk) {
            logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload,
                             kErrorInvalidFile, "Cannot unpack %s (%d)%s", packedTarget.c_str(),
                             unpacked,
                             unpacked == kGunzipTooLarge ? ": larger than the list says" : "");
            platform::deleteFile(target);
            platform::deleteFile(packedTarget);
            // An output that cannot be written is the disk's fault (a full
            // disk), not the file's; telling them apart tells the user what to do.
            const bool diskFault = unpacked == kGunzipShortWrite ||
                                   unpacked == kGunzipCloseOutput ||
                                   unpacked == kGunzipCreateOutput;
            return result = diskFault ? kErrorDiskIo : kErrorInvalidFile;
        }
        platform::deleteFile(packedTarget);
    }
    return result = verify(std::string());
}

int Updater::downloadWithRetry(const FileItem& item, const std::string& folder, int n) {
    setCurrentFile(item.path);
    currentItemSize = item.size;
    currentFileBytes = 0;
    const std::atomic<bool>* run = task->activeRun.load();
    int r = download(item, folder);
    while (r != kErrorOk) {
        if (--n < 0 || (run && !*run)) return r;  // a stop is no failure to retry
        r = download(item, folder);
    }
    doneBytes += uint32_t(item.size);
    currentFileBytes = 0;
    return kErrorOk;
}

int Updater::clearPartialDownload(const char* target) {
    std::string path;
    if (target) {
        path = target;
    } else {
        const std::string current = currentFileName();
        // Without a current item there is nothing to address; the download
        // folder itself is never a target.
        if (current.empty()) return kErrorOpenFile;
        path = itemLocalPath(downloadDir, current);
    }
    int result = mapTransferCode(discardDownload(path));
    if (!target && mapTransferCode(discardDownload(path + ".gz")) == kErrorOk) result = kErrorOk;
    return result;
}

}  // namespace Vexa
