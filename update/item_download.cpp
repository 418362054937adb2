#include <algorithm>

#include "platform/files.h"
#include "platform/http.h"
#include "transfer/error_codes.h"
#include "transfer/gunzip.h"
#include "transfer/gzip_rebuild.h"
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
           (r.code > 0 && r.code < 1000 && r.code != platform::HttpResult::kWriteError &&
            r.code != platform::HttpResult::kAbortedByCallback);
}

}  // namespace

// One item's way from the server to a verified file in the download
// folder: a patch where one is offered and applies, else the packed form,
// else the plain one. Each step is one method; run() orders them.
class ItemFetch {
public:
    ItemFetch(Updater& engine, const FileItem& item, const std::string& folder,
              const Updater::Transfer& how)
        : engine(engine),
          item(item),
          folder(folder),
          how(how),
          log(how.log),
          target(itemLocalPath(folder, item.path)),
          packedTarget(target + ".gz"),
          relative(itemLocalPath("", item.path)),
          listed(std::max<int64_t>(item.size, 0)),
          mirrored(engine.baseCount(item) > 1) {}

    int run();

private:
    // Both forms report their progress alike; they differ only in names,
    // the bound on their bytes, and the unpacking after.
    FormResult fetchForm(const std::string& path, const std::string& url, int64_t bound);
    // The listed MD5, the SHA-256 the release names and, for a patched
    // file, the patch index's: kErrorOk or the reason in the log.
    int verify(const std::string& extraSha256);
    bool patchOffered() const;
    // True when the patch decided the item (result set); false when the
    // whole file is to be fetched.
    bool fetchPatched(int& result);
    // Applies a fetched patch; true when that decided the item (result
    // set), else why the patch is not used.
    bool applyPatch(const FormResult& got, int& result, std::string& why);
    // A patch of a gzip file's decompressed contents: the installed file
    // decompressed, patched and compressed again into the target. A
    // PatchResult; why says more where the gzip steps failed.
    int applyToContents(const std::string& patchTarget, std::string& why);
    // The packed form, else the plain one, unpacked and verified.
    int fetchWhole();
    int failedWhole(const FormResult& fetched, bool packed);
    int unpack();

    Updater& engine;
    const FileItem& item;
    const std::string& folder;
    const Updater::Transfer& how;
    Logger* const log;
    const std::string target;
    const std::string packedTarget;
    const std::string relative;  // the target beneath the download folder
    const int64_t listed;
    const bool mirrored;
};

FormResult ItemFetch::fetchForm(const std::string& path, const std::string& url, int64_t bound) {
    ResumableDownload transfer(path, url, true, how.handle);
    transfer.progressHook = how.hook;
    transfer.progressHookUser = how.hookUser;
    transfer.lowSpeedTime = engine.lowSpeedTime;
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
    if (how.handle) r.answered = how.handle->status() != 0;
    platform::FileIdentity arrived;
    if (r.code == kTransferOk && platform::regularFileIdentity(path, arrived))
        r.bytes = arrived.size;
    return r;
}

int ItemFetch::verify(const std::string& extraSha256) {
    std::string digest;
    if (!md5OfFile(target, digest) || digest != item.md5) {
        logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload,
                         kErrorInvalidFile, "%s does not have the listed digest", target.c_str());
        // Never this file: kept, it would only be fetched again.
        platform::deleteFile(target);
        return kErrorInvalidFile;
    }
    // MD5 only finds accidents; the signed index binds every byte.
    for (const std::string* named : {&item.sha256, &extraSha256}) {
        if (named->empty()) continue;
        if (!sha256OfFile(target, digest) || digest != *named) {
            logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload,
                             kErrorInvalidFile, "%s does not have the SHA-256 the release names",
                             target.c_str());
            platform::deleteFile(target);
            return kErrorInvalidFile;
        }
    }
    // Files arrive without execute bits; the package's programs need them,
    // and a program that cannot be started is no valid copy of it.
    if (platform::looksExecutable(target) && !platform::makeExecutable(target)) return kErrorDiskIo;
    return kErrorOk;
}

bool ItemFetch::patchOffered() const {
    return how.tryPatch && !item.patchUrl.empty() && !item.installedMd5.empty() &&
           item.installedMd5 == item.patchSourceMd5 && !engine.localDir.empty() &&
           !platform::hasLinkBelow(folder, relative + kPatchSuffix);
}

bool ItemFetch::fetchPatched(int& result) {
    const std::string patchTarget = target + kPatchSuffix;
    std::string why;
    const FormResult got =
        fetchForm(patchTarget, engine.urlOnBase(item.patchUrl, how.base), item.patchSize);
    if (how.keepRunning && !how.keepRunning->load()) {
        // Ended unanswered (a stop, or the base judged dead meanwhile):
        // the next base may still offer the patch.
        if (mirrored && how.patchUnasked) *how.patchUnasked = true;
        result = mapTransferCode(got.code);
        return true;
    }
    // A base that fails (unreachable, refusing) fails for the whole file
    // too: with a mirror to go to, asking it again would be a wasted request.
    const bool baseFailed =
        got.code == kTransferBadStatus || got.code == kTransferHeadFailed ||
        (got.code > 0 && got.code < 1000 && got.code != platform::HttpResult::kWriteError);
    if (mirrored && baseFailed) {
        if (how.patchUnasked) *how.patchUnasked = true;
        if (how.retryAfter) *how.retryAfter = got.retryAfter;
        if (how.unanswered) *how.unanswered = unanswered(got);
        logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload, 0,
                         "Error occurred while downloading, raw error code:%d, extra msg: %s.",
                         got.code, got.extraMessage.c_str());
        result = mapTransferCode(got.code);
        return true;
    }
    if (got.code != kTransferOk) {
        why = "the patch could not be fetched (" + std::to_string(got.code) + ")";
        if (got.code == kTransferTooLarge) removeTransfer(patchTarget);
    } else if (applyPatch(got, result, why)) {
        return true;
    }
    logMessage(log, kLevelWarning, "Vexa::Updater::download", kLineDownload,
               "The patch of %s is not used, %s: the whole file is fetched", item.path.c_str(),
               why.c_str());
    return false;
}

bool ItemFetch::applyPatch(const FormResult& got, int& result, std::string& why) {
    const std::string patchTarget = target + kPatchSuffix;
    // Bytes of an earlier whole-file transfer, plain or packed, are no
    // part of the result.
    removeTransfer(target);
    removeTransfer(packedTarget);
    int applied;
    if (item.patchOfContents) {
        applied = applyToContents(patchTarget, why);
    } else {
        const Updater::PatchMemory::Hold hold(engine.patchMemory, listed + kPatchDecoderBytes);
        applied =
            applyZstdPatch(itemLocalPath(engine.localDir, item.path), patchTarget, target, listed);
    }
    removeTransfer(patchTarget);
    if (applied == kPatchShortWrite || applied == kPatchCreateOutput) {
        logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload, kErrorDiskIo,
                         "Cannot write %s", target.c_str());
        platform::deleteFile(target);
        result = kErrorDiskIo;
        return true;
    }
    if (applied != kPatchOk) {
        if (why.empty()) why = "it does not apply (" + std::to_string(applied) + ")";
    } else if (const int verified = verify(item.patchTargetSha256);
               verified == kErrorOk || verified == kErrorDiskIo) {
        if (verified == kErrorOk) {
            ++engine.patchedFiles;
            engine.patchBytes += uint64_t(got.bytes);
            engine.patchedFileBytes += uint64_t(listed);
        }
        result = verified;
        return true;
    } else {
        // For contents: another deflate than the publisher's gives other bytes.
        why = item.patchOfContents ? "the file compressed again is not the listed one"
                                   : "the patched file is not the listed one";
    }
    platform::deleteFile(target);
    return false;
}

int ItemFetch::applyToContents(const std::string& patchTarget, std::string& why) {
    const int64_t oldBytes = item.patchSourceContentBytes;
    const int64_t newBytes = item.patchTargetContentBytes;
    if (oldBytes > kMaxPatchedFileBytes || newBytes > kMaxPatchedFileBytes) {
        why = "its contents are larger than a patch may make";
        return kPatchTooLarge;
    }
    const std::string oldContents = target + ".old" + kContentsSuffix;
    const std::string newContents = target + ".new" + kContentsSuffix;
    GzipHeader installed;
    int applied = kPatchOk;
    {
        // The decoder holds the new contents; the mapped old contents and
        // deflate's own state (about 300 KiB, within the decoder's share)
        // are the same as for any patch.
        const Updater::PatchMemory::Hold hold(engine.patchMemory, newBytes + kPatchDecoderBytes);
        const int inflated = inflateSimpleGzip(itemLocalPath(engine.localDir, item.path),
                                               oldContents, oldBytes, installed);
        if (inflated == kGzipRebuildShortWrite || inflated == kGzipRebuildCreateOutput) {
            applied = kPatchShortWrite;
        } else if (inflated != kGzipRebuildOk) {
            why = "the installed file does not decompress as its patch needs (" +
                  std::to_string(inflated) + ")";
            applied = kPatchOpenSource;
        } else {
            applied = applyZstdPatch(oldContents, patchTarget, newContents, newBytes);
        }
    }
    platform::deleteFile(oldContents);
    if (applied == kPatchOk) {
        const int rebuilt = rebuildGzipFile(newContents, item.patchGzip, target);
        if (rebuilt == kGzipRebuildShortWrite || rebuilt == kGzipRebuildCreateOutput)
            applied = kPatchShortWrite;
        else if (rebuilt != kGzipRebuildOk)
            applied = kPatchOpenSource;
    }
    platform::deleteFile(newContents);
    return applied;
}

int ItemFetch::fetchWhole() {
    const std::string url = engine.urlOnBase(item.url, how.base);
    bool packed = true;
    FormResult fetched = fetchForm(packedTarget, url + ".gz", gzipSizeBound(listed));
    if (fetched.code == kTransferNotFound) {
        // The server holds this file only as it is.
        packed = false;
        fetched = fetchForm(target, url, listed);
    }
    if (how.retryAfter) *how.retryAfter = fetched.retryAfter;
    if (how.unanswered) *how.unanswered = fetched.code != kTransferOk && unanswered(fetched);
    if (fetched.code != kTransferOk) return failedWhole(fetched, packed);
    if (packed) {
        if (const int unpacked = unpack(); unpacked != kErrorOk) return unpacked;
    }
    return verify(std::string());
}

int ItemFetch::failedWhole(const FormResult& fetched, bool packed) {
    const int code = fetched.code;
    logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload, 0,
                     "Error occurred while downloading, raw error code:%d, extra msg: %s.", code,
                     fetched.extraMessage.c_str());
    if (code == kTransferTooLarge) {
        // Bytes that can never be this file are not kept for a resume.
        removeTransfer(packed ? packedTarget : target);
        return kErrorInvalidFile;
    }
    // A target that refused bytes (a full disk) is no network fault:
    // telling the user to check the network would send them astray.
    if (code == platform::HttpResult::kWriteError) return kErrorDiskIo;
    return mapTransferCode(code);
}

int ItemFetch::unpack() {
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
        const bool diskFault = unpacked == kGunzipShortWrite || unpacked == kGunzipCloseOutput ||
                               unpacked == kGunzipCreateOutput;
        return diskFault ? kErrorDiskIo : kErrorInvalidFile;
    }
    platform::deleteFile(packedTarget);
    return kErrorOk;
}

int ItemFetch::run() {
    // Written only beneath the download folder: never through a link there.
    if (platform::hasLinkBelow(folder, relative) ||
        platform::hasLinkBelow(folder, relative + ".gz")) {
        logStatusMessage(log, kLevelError, "Vexa::Updater::download", kLineDownload, kErrorOpenFile,
                         "Refused to write %s: a link is in its way", target.c_str());
        return kErrorOpenFile;
    }
    // A list need not name every folder of its files.
    // A failure shows when the file itself cannot be written.
    const std::string parent = platform::parentFolder(target);
    if (!parent.empty() && !platform::isDirectory(parent))
        (void)platform::createFoldersBelow(folder, platform::parentFolder(relative));

    // A patch from the very bytes installed moves a fraction of the file.
    // Whatever goes wrong with it, the whole file is fetched instead, in this
    // attempt; the attempts after it fetch the whole file only.
    int result = kErrorOk;
    if (patchOffered() && fetchPatched(result)) return result;
    return fetchWhole();
}

int Updater::fetchItem(const FileItem& item, const std::string& folder, const Transfer& how) {
    int32_t result = kErrorOk;
    MethodTrace trace(how.log, "Vexa::Updater::download", kLineDownload, &result, kLevelEntry,
                      "downloadDir=%s, item.file=%s, MD5=%s, item.url=%s", folder.c_str(),
                      item.path.c_str(), item.md5.c_str(), item.url.c_str());
    if (item.md5 == kFolderDigest) return result = createDirLogged(item, folder, how.log);
    return result = ItemFetch(*this, item, folder, how).run();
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
