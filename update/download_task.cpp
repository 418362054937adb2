#include <boost/thread/thread.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "transfer/error_codes.h"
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
    MethodTrace trace(logger, "Vexa::Updater::downloadThreadProc", kLineThreadProc, &result, 0x201,
                      nullptr);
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
        const int32_t record =
            logMessage(logger, kLevelTaskStep, "Vexa::Updater::executeDownload", kLineExecute,
                       "Load file list from:%s", fileListUrl.c_str());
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
    fetchTotalBytes = 0;
    fetchDoneBytes = 0;
    uint32_t total = 0;
    for (const FileItem& item : items) total += uint32_t(item.size);
    totalBytes = total;

    std::vector<FileItem*> all;
    for (FileItem& item : items) all.push_back(&item);
    pendingInstall.clear();
    // Pipelined: an item the installation lacks is checked in the download
    // folder at once and, still missing, fetched while the check goes on.
    auto check = [&](const std::function<void(FileItem*)>& queueItem) {
        auto enqueue = [&](FileItem* item) {
            fetchTotalBytes += uint64_t(std::max(item->size, 0));
            queueItem(item);
        };
        const int32_t record =
            logMessage(logger, kLevelTaskStep, "Vexa::Updater::executeDownload", kLineExecute,
                       "Check existing files in dir: %s", localDir.c_str());
        logger->log_stat(record,
                         checkLocalFilesEach(localDir, all, &doneBytes, 0, [&](FileItem* item) {
                             pendingInstall.push_back(*item);
                             if (downloadDir == localDir) {
                                 enqueue(item);
                                 return;
                             }
                             std::vector<FileItem*> one{item}, missing;
                             checkLocalFiles(downloadDir, one, &doneBytes, missing);
                             if (!missing.empty()) enqueue(item);
                         }));
    };
    auto checked = [&](size_t count) {
        logStatusMessage(logger, kLevelCount, "Vexa::Updater::executeDownload", kLineExecute, 0,
                         "%d files need to download.", int(count));
        state = Downloading;
        notify(Downloading, kEventBegin, 0, Downloading);
    };
    const int fetched = checkAndFetch(check, checked, run);
    if (fetched < 0) {
        // Stopped: the transfers in flight ended with their records kept
        // for the next run; no failure is reported, nothing asks for a retry.
        state = Stopped;
        lastError = 0;
        return result;
    }
    if (fetched != kErrorOk) {
        state = Failed;
        notify(Failed, kEventEnd, currentIndex, fetched);
        lastError = fetched;
        return result = fetched;
    }
    currentIndex = -1;
    state = Finished;
    items.clear();
    lastError = 0;
    notify(Finished, kEventEnd, -1, 0);
    return result;
}

int Updater::fetchWithRetry(const FileItem& item, int lane, CURL* handle,
                            const std::atomic<bool>* keepRunning, int n) {
    laneItemSize[lane] = item.size;
    laneBytes[lane] = 0;
    const Transfer how{handle, &laneBytes[lane], keepRunning};
    int r = fetchItem(item, downloadDir, how);
    while (r != kErrorOk && --n >= 0 && keepRunning->load()) r = fetchItem(item, downloadDir, how);
    // Counted as done before the lane lets go of it: the bar never dips.
    if (r == kErrorOk) {
        doneBytes += uint32_t(item.size);
        fetchDoneBytes += uint64_t(std::max(item.size, 0));
    }
    laneBytes[lane] = 0;
    laneItemSize[lane] = 0;
    return r;
}

int Updater::checkAndFetch(
    const std::function<void(const std::function<void(FileItem*)>& enqueue)>& check,
    const std::function<void(size_t count)>& checked, std::atomic<bool>* run) {
    struct Outcome {
        bool done = false;
        int result = 0;
    };
    // Grows while the check runs; closed once it is done.
    std::vector<FileItem*> queue;
    std::vector<Outcome> outcomes;
    bool closed = false;
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;
    // Cleared to end every transfer in flight: on a stop, or when a failed
    // item ends the run. Their records keep the bytes for the next run.
    std::atomic<bool> go{true};

    auto lane = [&](int laneIndex) {
        CURL* handle = curl_easy_init();
        for (;;) {
            FileItem* item = nullptr;
            size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return next < queue.size() || closed || !go; });
                if (!go || next >= queue.size()) break;
                i = next++;
                item = queue[i];
            }
            const int r = fetchWithRetry(*item, laneIndex, handle, &go, retryCount);
            {
                std::lock_guard<std::mutex> lock(mutex);
                outcomes[i] = Outcome{true, r};
            }
            changed.notify_all();
        }
        if (handle) curl_easy_cleanup(handle);
    };
    std::vector<std::thread> threads;
    threads.reserve(kTransferLanes);
    for (int i = 0; i < kTransferLanes; ++i) threads.emplace_back(lane, i);
    auto finish = [&](int code) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = false;
            closed = true;
        }
        changed.notify_all();
        for (std::thread& t : threads) t.join();
        return code;
    };

    check([&](FileItem* item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(item);
            outcomes.emplace_back();
        }
        changed.notify_all();
    });
    size_t count;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        count = queue.size();
    }
    changed.notify_all();
    checked(count);

    // Reported in list order: the earliest unfinished item is the current one.
    for (size_t i = 0; i < count; ++i) {
        if (!*run) return finish(-1);
        const FileItem& item = *queue[i];
        const int32_t index = int32_t(&item - items.data());
        currentIndex = index;
        setCurrentFile(item.path);
        const int32_t record =
            logMessage(logger, kLevelTaskControl, "Vexa::Updater::executeDownload", kLineExecute,
                       "Download (%s,<MD5:%s>), from (%s)", item.path.c_str(), item.md5.c_str(),
                       item.url.c_str());
        notify(Downloading, kEventBegin, index, 0);
        Outcome outcome;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!outcomes[i].done) {
                if (!*run) {
                    lock.unlock();
                    logger->log_stat(record, kErrorOk);
                    return finish(-1);
                }
                changed.wait_for(lock, std::chrono::milliseconds(100));
            }
            outcome = outcomes[i];
        }
        logger->log_stat(record, outcome.result);
        if (outcome.result != kErrorOk && !*run) return finish(-1);
        notify(Downloading, kEventEnd, index, outcome.result);
        if (outcome.result != kErrorOk) return finish(outcome.result);
    }
    return finish(kErrorOk);
}

Updater::FetchCounts Updater::fetchCounts() const {
    FetchCounts counts;
    counts.total = fetchTotalBytes.load();
    int64_t current = 0;
    for (int lane = 0; lane < kTransferLanes; ++lane)
        current +=
            std::max<int64_t>(std::min(laneBytes[lane].load(), laneItemSize[lane].load()), 0);
    counts.done = std::min(fetchDoneBytes.load() + uint64_t(current), counts.total);
    return counts;
}

float Updater::getProgress() const {
    const uint32_t total = totalBytes;
    if (total == 0) return 0;
    // The current file counts no more than its listed size, and the whole
    // never past 100%, whatever a server sends.
    int64_t current =
        std::max<int64_t>(std::min(currentFileBytes.load(), currentItemSize.load()), 0);
    for (int lane = 0; lane < kTransferLanes; ++lane)
        current +=
            std::max<int64_t>(std::min(laneBytes[lane].load(), laneItemSize[lane].load()), 0);
    const float done = float(int64_t(doneBytes.load()) + current);
    const float quotient = done / float(total);
    return std::min(float(double(quotient) * 100.0), 100.0f);
}

}  // namespace Vexa
