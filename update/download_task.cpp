#include "update/download_task.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <thread>

#include "platform/files.h"
#include "transfer/error_codes.h"
#include "transfer/installation_files.h"
#include "transfer/resumable_download.h"
#include "transfer/shared_connections.h"
#include "update/file_list.h"
#include "update/md5.h"

namespace Vexa {

namespace {
constexpr int32_t kLineStartDownload = 925;
constexpr int32_t kLineStopDownload = 951;
constexpr int32_t kLineThreadProc = 970;
constexpr int32_t kLineExecute = 985;
constexpr int32_t kLineCheckLocalFiles = 537;

}  // namespace

// --- the Updater's task operations ---

int Updater::startDownload() {
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::startDownload", kLineStartDownload, &result,
                      kLevelTaskControl, nullptr);
    {
        std::lock_guard<std::mutex> lock(task->workerMutex);
        if (!task->bIdle) return result = kErrorIllegalOperation;
        // The earlier task has ended or is ending: its thread only returns.
        if (task->worker.joinable()) task->worker.join();
        task->bRun = true;
        task->bIdle = false;
        try {
            task->worker = std::thread([this] { (void)downloadThreadProc(); });
            return result;
        } catch (const std::system_error&) {
            task->bRun = false;
            task->bIdle = true;
            lastError = kErrorSystem;
            state = Failed;
        }
    }
    logStatusMessage(logger, kLevelError, "Vexa::Updater::startDownload", kLineStartDownload,
                     kErrorSystem, "No thread could be made for the download task");
    notify(Failed, kEventEnd, -1, kErrorSystem);
    return result = kErrorSystem;
}

int Updater::stopDownload(bool wait) {
    {
        // No task running and no worker to join (none started, or joined
        // already): nothing to stop, and the log shows only the calls that
        // stopped or joined a task.
        std::lock_guard<std::mutex> lock(task->workerMutex);
        if (task->bIdle && !task->worker.joinable()) return kErrorOk;
    }
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::stopDownload", kLineStopDownload, &result,
                      kLevelTaskControl, "wait=%d", wait ? 1 : 0);
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(task->workerMutex);
        task->bRun = false;
        if (wait && task->worker.joinable()) finished = std::move(task->worker);
    }
    if (finished.joinable()) finished.join();
    return result;
}

void Updater::waitForTask() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(task->workerMutex);
        if (task->worker.joinable()) finished = std::move(task->worker);
    }
    if (finished.joinable()) finished.join();
}

bool Updater::taskIdle() const {
    return task->bIdle.load();
}

const std::vector<FileItem>& Updater::pendingInstall() const {
    return task->pendingInstall;
}

int Updater::downloadThreadProc() {
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::downloadThreadProc", kLineThreadProc, &result, 0x201,
                      nullptr);
    result = executeDownload(&task->bRun);
    std::lock_guard<std::mutex> lock(task->workerMutex);
    task->bRun = false;
    task->bIdle = true;
    return result;
}

int Updater::executeDownload(std::atomic<bool>* run) {
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::executeDownload", kLineExecute, &result,
                      kLevelTaskControl, "Begin download task, bRun=%d ...", run->load() ? 1 : 0);
    state = LoadingList;
    task->activeRun = run;
    task->busyUntil = 0;
    struct Forget {
        std::atomic<std::atomic<bool>*>& flag;
        ~Forget() { flag = nullptr; }
    } forget{task->activeRun};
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
        logStatusMessage(logger, kLevelError, "Vexa::Updater::executeDownload", kLineExecute,
                         kErrorIllegalData, "No file list to install");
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
    task->fetchTotalBytes = 0;
    task->fetchDoneBytes = 0;
    uint32_t total = 0;
    for (const FileItem& item : items) total += uint32_t(item.size);
    totalBytes = total;

    std::vector<FileItem*> all;
    for (FileItem& item : items) all.push_back(&item);
    task->pendingInstall.clear();
    // Pipelined: an item the installation lacks is checked in the download
    // folder at once and, still missing, fetched while the check goes on.
    // The download folder's findings are logged after the installation's,
    // under one record of their own.
    const bool twoFolders = downloadDir != localDir;
    DeferredLogger downloadFolderNotes;
    int downloadFolderAsked = 0, downloadFolderMissing = 0;
    auto check = [&](const std::function<void(FileItem*)>& queueItem) {
        auto enqueue = [&](FileItem* item) {
            task->fetchTotalBytes += uint64_t(std::max(item->size, 0));
            queueItem(item);
        };
        const int32_t record =
            logMessage(logger, kLevelTaskStep, "Vexa::Updater::executeDownload", kLineExecute,
                       "Check existing files in dir: %s", localDir.c_str());
        logger->log_stat(
            record, checkLocalFilesEach(localDir, all, &doneBytes, 0, [&](FileItem* item) {
                task->pendingInstall.push_back(*item);
                if (!twoFolders || item->md5 == kFolderDigest) {
                    enqueue(item);
                    return;
                }
                const std::string path = itemLocalPath(downloadDir, item->path);
                std::string digest;
                ++downloadFolderAsked;
                if (platform::pathExists(path) && md5OfFile(path, digest) && digest == item->md5) {
                    doneBytes += uint32_t(item->size);
                    return;
                }
                ++downloadFolderMissing;
                if (platform::pathExists(path))
                    logMessage(&downloadFolderNotes, kLevelCount, "Vexa::Updater::checkLocalFiles",
                               kLineCheckLocalFiles, "File exists but is outdated: %s",
                               path.c_str());
                enqueue(item);
            }));
        if (twoFolders) {
            const int32_t second =
                logMessage(logger, kLevelTaskStep, "Vexa::Updater::executeDownload", kLineExecute,
                           "Check existing files in dir: %s", downloadDir.c_str());
            {
                // Traced as the installation's check is: one check per folder.
                int32_t folderResult = 0;
                MethodTrace trace(logger, "Vexa::Updater::checkLocalFiles", kLineCheckLocalFiles,
                                  &folderResult, kLevelEntry,
                                  "localDir=%s, input list size=%d, output list size=%d",
                                  downloadDir.c_str(), downloadFolderAsked, downloadFolderMissing);
                downloadFolderNotes.replayInto(logger);
            }
            logger->log_stat(second, kErrorOk);
        }
    };
    auto checked = [&](size_t count) {
        logStatusMessage(logger, kLevelCount, "Vexa::Updater::executeDownload", kLineExecute, 0,
                         "%d files need to download.", int(count));
        state = Downloading;
        notify(Downloading, kEventBegin, 0, Downloading);
    };
    const int fetched = task->checkAndFetch(*this, check, checked, run);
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

int64_t Updater::serverBusyUntil() const {
    return task->busyUntil.load();
}

Updater::FetchCounts Updater::fetchCounts() const {
    FetchCounts counts;
    counts.total = task->fetchTotalBytes.load();
    counts.done =
        std::min(task->fetchDoneBytes.load() + uint64_t(task->bytesInFlight()), counts.total);
    return counts;
}

float Updater::getProgress() const {
    const uint32_t total = totalBytes;
    if (total == 0) return 0;
    // The current file counts no more than its listed size, and the whole
    // never past 100%, whatever a server sends.
    const int64_t current =
        std::max<int64_t>(std::min(currentFileBytes.load(), currentItemSize.load()), 0) +
        task->bytesInFlight();
    const float done = float(int64_t(doneBytes.load()) + current);
    const float quotient = done / float(total);
    return std::min(float(double(quotient) * 100.0), 100.0f);
}

// --- the lanes ---

int64_t DownloadTask::bytesInFlight() const {
    int64_t current = 0;
    for (int lane = 0; lane < kTransferLanes; ++lane)
        current +=
            std::max<int64_t>(std::min(laneBytes[lane].load(), laneItemSize[lane].load()), 0);
    return current;
}

void DownloadTask::laneProgress(int, int, void* user) {
    auto* self = static_cast<DownloadTask*>(user);
    // The worker reports the bytes: the callback is only ever called there.
    if (!self->bytesPending.exchange(true)) self->laneChanged.notify_all();
}

int DownloadTask::fetchWithRetry(Updater& engine, const FileItem& item, int lane,
                                 platform::HttpRequest* handle, SharedConnections* connections,
                                 const std::atomic<bool>* keepRunning, Logger* log, int n) {
    laneItemSize[lane] = item.size;
    laneBytes[lane] = 0;
    // The transfers run on the lane's own flag: a stop clears it, and so
    // does another lane that finds the base dead.
    Updater::Transfer how{handle, &laneBytes[lane], &laneRun[lane], log, &laneProgress,
                          this,   connections};
    int64_t retryAfter = -1;
    how.retryAfter = &retryAfter;
    bool patchUnasked = false;
    how.patchUnasked = &patchUnasked;
    bool unanswered = false;
    how.unanswered = &unanswered;
    thread_local std::minstd_rand jitter{std::random_device{}()};
    const size_t bases = engine.baseCount(item);
    how.base = enterBase(lane, 0, bases, *keepRunning);
    // A patch is tried once: the retries fetch the whole file.
    how.tryPatch = true;
    int r = engine.fetchItem(item, engine.downloadDir, how);
    how.tryPatch = false;
    // Every mirror is tried at least once, however few the retries.
    int left = std::max(n, int(bases) - 1);
    for (int attempt = 0; r != kErrorOk && --left >= 0 && keepRunning->load(); ++attempt) {
        if (bases > 1 && !laneRun[lane].load()) {
            // Ended because another lane found the base dead: no attempt lost.
            ++left;
        } else if (bases > 1 && unanswered && judgeDead(lane, how.base)) {
            logMessage(log, kLevelWarning, "Vexa::Updater::download", 0,
                       "%s gives no answer: every file still to come is fetched from another "
                       "base",
                       engine.packageBases[how.base].c_str());
        }
        unanswered = false;
        // A failed file goes to the next base at once (a full disk is no
        // base's fault); only a round over all of them ends in a pause.
        const size_t next =
            bases > 1 && r != kErrorDiskIo ? liveBase((how.base + 1) % bases, bases) : how.base;
        if (next != how.base) {
            logMessage(log, kLevelWarning, "Vexa::Updater::download", 0,
                       "%s failed on %s (%d); trying %s", item.path.c_str(),
                       engine.packageBases[how.base].c_str(), r, engine.packageBases[next].c_str());
            // Never resumed across bases: one fresh request is cheaper than
            // asking the next base whether it holds the same bytes.
            const std::string target = itemLocalPath(engine.downloadDir, item.path);
            removeTransfer(target);
            removeTransfer(target + ".gz");
            how.tryPatch = patchUnasked;
            patchUnasked = false;
        }
        // A server that asked for patience gets it (bounded); one that
        // refused otherwise gets a growing, jittered pause, so that a fleet
        // does not come back all at once.
        double pause = 0;
        if (next > how.base) {
            // The next base has not been asked yet.
        } else if (retryAfter >= 0) {
            pause = grantWait(engine, retryAfter);
            logMessage(log, kLevelWarning, "Vexa::Updater::download", 0,
                       "%s: the server asked to wait %lld s; granted %.0f s", item.path.c_str(),
                       (long long)retryAfter, std::max(pause, 0.0));
            if (pause < 0) {
                // Longer than a person waits for their application: this run
                // gives up, and the server is told when it may be asked again.
                const int64_t until = int64_t(std::time(nullptr)) + retryAfter;
                int64_t seen = busyUntil.load();
                while (until > seen && !busyUntil.compare_exchange_weak(seen, until)) {
                }
                logMessage(log, kLevelWarning, "Vexa::Updater::download", 0,
                           "%s: the server is busy; not asked again before %lld seconds since "
                           "1970",
                           item.path.c_str(), (long long)until);
                break;
            }
        } else if (r == kErrorHttpStatus) {
            pause = std::min(8.0, 0.25 * double(1 << std::min(attempt, 5))) *
                    (0.5 + std::uniform_real_distribution<double>(0, 1)(jitter));
        }
        if (pause > 0) {
            logMessage(log, kLevelWarning, "Vexa::Updater::download", 0,
                       "%s: the server refused; trying again in %.1f s", item.path.c_str(), pause);
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(pause * 1000));
            while (keepRunning->load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!keepRunning->load()) break;
        }
        how.base = enterBase(lane, next, bases, *keepRunning);
        r = engine.fetchItem(item, engine.downloadDir, how);
        how.tryPatch = false;
    }
    if (r == kErrorOk && how.base > 0)
        logMessage(log, kLevelCount, "Vexa::Updater::download", 0, "%s came from the mirror %s",
                   item.path.c_str(), engine.packageBases[how.base].c_str());
    // Counted as done before the lane lets go of it: the bar never dips.
    if (r == kErrorOk) {
        engine.doneBytes += uint32_t(item.size);
        fetchDoneBytes += uint64_t(std::max(item.size, 0));
    }
    laneBytes[lane] = 0;
    laneItemSize[lane] = 0;
    return r;
}

size_t DownloadTask::liveBase(size_t wanted, size_t bases) {
    std::lock_guard<std::mutex> lock(baseMutex);
    for (size_t k = 0; k < bases; ++k) {
        const size_t base = (wanted + k) % bases;
        if (base >= deadBases.size() || !deadBases[base]) return base;
    }
    return wanted;
}

size_t DownloadTask::enterBase(int lane, size_t wanted, size_t bases, const std::atomic<bool>& go) {
    const size_t base = bases > 1 ? liveBase(wanted, bases) : wanted;
    std::lock_guard<std::mutex> lock(baseMutex);
    laneBase[lane] = bases > 1 ? base : kNoSharedBase;
    laneRun[lane] = go.load();
    return base;
}

bool DownloadTask::judgeDead(int lane, size_t base) {
    std::lock_guard<std::mutex> lock(baseMutex);
    if (base >= deadBases.size()) deadBases.resize(base + 1, false);
    if (deadBases[base]) return false;
    deadBases[base] = true;
    for (int other = 0; other < kTransferLanes; ++other)
        if (other != lane && laneBase[other] == base) laneRun[other] = false;
    return true;
}

void DownloadTask::endLanes() {
    std::lock_guard<std::mutex> lock(baseMutex);
    for (std::atomic<bool>& flag : laneRun) flag = false;
}

double DownloadTask::grantWait(const Updater& engine, int64_t asked) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(baseMutex);
    if (patienceEnds == std::chrono::steady_clock::time_point{})
        patienceEnds = now + std::chrono::seconds(engine.maxServerWait);
    if (asked > engine.maxRetryPause || now + std::chrono::seconds(asked) > patienceEnds) return -1;
    return double(asked);
}

int DownloadTask::checkAndFetch(
    Updater& engine, const std::function<void(const std::function<void(FileItem*)>&)>& check,
    const std::function<void(size_t count)>& checked, std::atomic<bool>* run) {
    struct Outcome {
        bool done = false;
        int result = 0;
        std::unique_ptr<DeferredLogger> records;  // the item's, written by the worker
    };
    // Grows while the check runs; closed once it is done.
    std::vector<FileItem*> queue;
    std::vector<Outcome> outcomes;
    bool closed = false;
    size_t next = 0;
    // Cleared to end every transfer in flight: on a stop, or when a failed
    // item ends the run. Their records keep the bytes for the next run.
    std::atomic<bool> go{true};
    bytesPending = false;
    {
        std::lock_guard<std::mutex> lock(baseMutex);
        deadBases.clear();
        patienceEnds = {};
        // A base that was silent to the release check moments ago is not
        // asked for files: each would wait out a connect time-out first.
        const AcceptedReleasePtr& release = engine.accepted;
        if (release && release->baseSilent && engine.packageBases.size() > 1 &&
            engine.packageBases[0] == packagePrefix(release->baseUrl, engine.remoteDir)) {
            deadBases.assign(1, true);
            logMessage(engine.logger, kLevelWarning, "Vexa::Updater::download", 0,
                       "%s gives no answer: every file still to come is fetched from another "
                       "base",
                       engine.packageBases[0].c_str());
        }
    }

    SharedConnections* connections =
        engine.connections->ready() ? engine.connections.get() : nullptr;
    auto lane = [&](int laneIndex) {
        platform::HttpRequest request;
        for (;;) {
            FileItem* item = nullptr;
            size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(laneMutex);
                laneChanged.wait(lock, [&] { return next < queue.size() || closed || !go; });
                if (!go || next >= queue.size()) break;
                i = next++;
                item = queue[i];
            }
            auto records = std::make_unique<DeferredLogger>();
            const int r = fetchWithRetry(engine, *item, laneIndex, &request, connections, &go,
                                         records.get(), engine.retryCount);
            {
                std::lock_guard<std::mutex> lock(laneMutex);
                outcomes[i].done = true;
                outcomes[i].result = r;
                outcomes[i].records = std::move(records);
            }
            laneChanged.notify_all();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(kTransferLanes);
    for (int i = 0; i < kTransferLanes; ++i) threads.emplace_back(lane, i);
    auto finish = [&](int code) {
        {
            std::lock_guard<std::mutex> lock(laneMutex);
            go = false;
            closed = true;
        }
        endLanes();
        laneChanged.notify_all();
        for (std::thread& t : threads) t.join();
        return code;
    };

    check([&](FileItem* item) {
        {
            std::lock_guard<std::mutex> lock(laneMutex);
            queue.push_back(item);
            outcomes.emplace_back();
        }
        laneChanged.notify_all();
    });
    size_t count;
    {
        std::lock_guard<std::mutex> lock(laneMutex);
        closed = true;
        count = queue.size();
    }
    laneChanged.notify_all();
    checked(count);

    Logger* logger = engine.logger;
    // Reported in list order: the earliest unfinished item is the current one.
    for (size_t i = 0; i < count; ++i) {
        if (!*run) return finish(-1);
        const FileItem& item = *queue[i];
        const int32_t index = int32_t(&item - engine.items.data());
        engine.currentIndex = index;
        engine.setCurrentFile(item.path);
        const int32_t record =
            logMessage(logger, kLevelTaskControl, "Vexa::Updater::executeDownload", kLineExecute,
                       "Download (%s,<MD5:%s>), from (%s)", item.path.c_str(), item.md5.c_str(),
                       item.url.c_str());
        engine.notify(Downloading, kEventBegin, index, 0);
        int outcome = 0;
        std::unique_ptr<DeferredLogger> records;
        {
            std::unique_lock<std::mutex> lock(laneMutex);
            while (!outcomes[i].done) {
                if (!*run) {
                    lock.unlock();
                    logger->log_stat(record, kErrorOk);
                    return finish(-1);
                }
                laneChanged.wait_for(lock, std::chrono::milliseconds(100));
                if (bytesPending.exchange(false)) {
                    lock.unlock();
                    engine.notify(Downloading, kEventBytes, index, 0);
                    lock.lock();
                }
            }
            outcome = outcomes[i].result;
            records = std::move(outcomes[i].records);
        }
        // Bytes that arrived together with the item's end are still shown before it.
        if (bytesPending.exchange(false)) engine.notify(Downloading, kEventBytes, index, 0);
        if (records) records->replayInto(logger);
        logger->log_stat(record, outcome);
        if (outcome != kErrorOk && !*run) return finish(-1);
        engine.notify(Downloading, kEventEnd, index, outcome);
        if (outcome != kErrorOk) return finish(outcome);
    }
    return finish(kErrorOk);
}

}  // namespace Vexa
