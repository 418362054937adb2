#include <boost/thread/thread.hpp>
#include <algorithm>

#include "transfer/error_codes.h"
#include <algorithm>
#include "update/updater.h"

namespace Vexa {

namespace {
constexpr int32_t kLineStartDownload = 925;
constexpr int32_t kLineStopDownload = 951;
constexpr int32_t kLineThreadProc = 970;
constexpr int32_t kLineExecute = 985;
}  // namespace

void Updater::notify(int32_t s, int32_t event, int32_t index, int32_t result) {
    if (ProgressCallback callback = progressCallback.load())
        callback(s, event, index, result, progressUser.load());
}

int Updater::startDownload() {
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::startDownload", kLineStartDownload, &result,
                      kLevelTaskControl, nullptr);
    {
        boost::mutex::scoped_lock lock(workerMutex);
        if (!bIdle) return result = kErrorIllegalOperation;
        // The earlier task has ended or is ending: its thread only returns.
        if (worker) {
            worker->join();
            worker.reset();
        }
        bRun = true;
        bIdle = false;
        try {
            worker = std::make_unique<boost::thread>([this] { downloadThreadProc(); });
            return result;
        } catch (const boost::thread_resource_error&) {
            bRun = false;
            bIdle = true;
            lastError = kErrorSystem;
            state = Failed;
        }
    }
    notify(Failed, kEventEnd, -1, kErrorSystem);
    return result = kErrorSystem;
}

int Updater::stopDownload(bool wait) {
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::stopDownload", kLineStopDownload, &result,
                      kLevelTaskControl, "wait=%d", wait ? 1 : 0);
    {
        boost::mutex::scoped_lock lock(workerMutex);
        bRun = false;
    }
    if (wait && worker) {
        worker->join();
        worker.reset();
    }
    return result;
}

int Updater::downloadThreadProc() {
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::downloadThreadProc", kLineThreadProc, &result,
                      0x201, nullptr);
    result = executeDownload(&bRun);
    boost::mutex::scoped_lock lock(workerMutex);
    bRun = false;
    bIdle = true;
    return result;
}

int Updater::executeDownload(std::atomic<bool>* run) {
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::executeDownload", kLineExecute, &result,
                      kLevelTaskControl, "Begin download task, bRun=%d ...", run->load() ? 1 : 0);
    state = LoadingList;
    activeRun = run;
    struct Forget {
        std::atomic<bool>*& flag;
        ~Forget() { flag = nullptr; }
    } forget{activeRun};
    if (!fileListUrl.empty()) {
        const int32_t record = logMessage(logger, kLevelTaskStep, "Vexa::Updater::executeDownload",
                                          kLineExecute, "Load file list from:%s",
                                          fileListUrl.c_str());
        items.clear();
        doneBytes = 0;
        const int r = loadItemListFromURL(fileListUrl, items);
        logger->log_stat(record, r);
        if (r != kErrorOk) {
            lastError = r;
            state = Failed;
            // The window waits for events: a silent failure would leave it
            // saying "checking" for ever.
            notify(Failed, kEventEnd, -1, r);
            return result = r;
        }
        fileListUrl.clear();
    } else if (items.empty()) {
        // Nothing to load and nothing loaded: finishing would install
        // nothing while claiming success.
        lastError = kErrorIllegalData;
        state = Failed;
        notify(Failed, kEventEnd, -1, kErrorIllegalData);
        return result = kErrorIllegalData;
    }
    if (!*run) {
        state = Stopped;
        return result;
    }

    state = CheckingFiles;
    notify(CheckingFiles, kEventBegin, 0, CheckingFiles);
    totalBytes = 0;
    doneBytes = 0;
    uint32_t total = 0;
    for (const FileItem& item : items) total += uint32_t(item.size);
    totalBytes = total;

    std::vector<FileItem*> all;
    for (FileItem& item : items) all.push_back(&item);
    std::vector<FileItem*> notInstalled;
    int32_t record = logMessage(logger, kLevelTaskStep, "Vexa::Updater::executeDownload",
                                kLineExecute, "Check existing files in dir: %s", localDir.c_str());
    logger->log_stat(record, checkLocalFiles(localDir, all, &doneBytes, notInstalled));
    pendingInstall.clear();
    for (const FileItem* item : notInstalled) pendingInstall.push_back(*item);

    std::vector<FileItem*> toFetch;
    if (downloadDir != localDir) {
        record = logMessage(logger, kLevelTaskStep, "Vexa::Updater::executeDownload", kLineExecute,
                            "Check existing files in dir: %s", downloadDir.c_str());
        logger->log_stat(record, checkLocalFiles(downloadDir, notInstalled, &doneBytes, toFetch));
    } else {
        toFetch = notInstalled;
    }
    logStatusMessage(logger, kLevelCount, "Vexa::Updater::executeDownload", kLineExecute, 0,
                     "%d files need to download.", int(toFetch.size()));

    state = Downloading;
    notify(Downloading, kEventBegin, 0, Downloading);
    for (FileItem* item : toFetch) {
        if (!*run) {
            state = Stopped;
            lastError = 0;
            return result;
        }
        const int32_t index = int32_t(item - items.data());
        currentIndex = index;
        currentFileBytes = 0;
        record = logMessage(logger, kLevelTaskControl, "Vexa::Updater::executeDownload",
                            kLineExecute, "Download (%s,<MD5:%s>), from (%s)", item->path.c_str(),
                            item->md5.c_str(), item->url.c_str());
        notify(state, kEventBegin, index, 0);
        const int r = downloadWithRetry(*item, downloadDir, retryCount);
        logger->log_stat(record, r);
        if (r != kErrorOk && !*run) {
            // Stopped in the middle of the item: its record keeps the resume
            // point; no failure is reported, nothing asks for a retry.
            state = Stopped;
            lastError = 0;
            return result;
        }
        notify(state, kEventEnd, index, r);
        if (r != kErrorOk) {
            state = Failed;
            notify(Failed, kEventEnd, index, r);
            lastError = r;
            return result = r;
        }
    }
    currentIndex = -1;
    state = Finished;
    items.clear();
    lastError = 0;
    notify(Finished, kEventEnd, -1, 0);
    return result;
}

float Updater::getProgress() const {
    const uint32_t total = totalBytes;
    if (total == 0) return 0;
    // The current file counts no more than its listed size, and the whole
    // never past 100%, whatever a server sends.
    const int64_t current = std::min(currentFileBytes.load(), currentItemSize.load());
    const float done = float(int64_t(doneBytes.load()) + std::max<int64_t>(current, 0));
    const float quotient = done / float(total);
    return std::min(float(double(quotient) * 100.0), 100.0f);
}

}  // namespace Vexa
