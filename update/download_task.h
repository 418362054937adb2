#pragma once
// The download task's machinery, private to the engine: the worker thread
// and its flags, the transfer lanes, and the counters the front end reads.
// The task's steps themselves are the Updater's (executeDownload); this
// class runs the overlapped check and transfers for it.
//
// Threads: the worker runs executeDownload and is the only thread that
// calls the progress callback and writes the task's log records. Lanes
// fetch items, keep their records in a DeferredLogger, and hand their
// outcome and "bytes arrived" to the worker through one mutex and
// condition variable.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "update/deferred_logger.h"
#include "update/updater.h"

namespace Vexa {

class DownloadTask {
public:
    // Transfers handed to the shared connections at once. An HTTP/1.1
    // server gets at most six connections (SharedConnections, as browsers
    // use per host: enough to hide a long round trip, few enough for one
    // server and CDNs' per-client limits), the other transfers wait for
    // one. Over HTTP/2 they all run as streams of one connection, which
    // costs the server nothing more: 64 bring a hundred changed files home
    // in two round trips, and on a link of 1 Mbit/s each stream still gets
    // about 2 KiB/s, above the low-speed rule's 1 KiB/s.
    static constexpr int kTransferLanes = 64;

    // Runs `check` on the calling thread (the worker); it hands each item
    // to fetch to `enqueue` as soon as it is known, and up to
    // kTransferLanes of them are fetched meanwhile. Then `checked` runs,
    // and the items are reported (events and log records) in list order.
    // 0 all fetched, the first failing item's code in list order, or -1
    // when run turned false (stopped).
    int checkAndFetch(Updater& engine,
                      const std::function<void(const std::function<void(FileItem*)>&)>& check,
                      const std::function<void(size_t count)>& checked, std::atomic<bool>* run);

    // Bytes of the items in flight, each counted up to its listed size.
    int64_t bytesInFlight() const;

    // The worker and its flags: bIdle no task runs; bRun the task may go on.
    std::mutex workerMutex;
    std::thread worker;
    std::atomic<bool> bRun{false};
    std::atomic<bool> bIdle{true};

    std::atomic<uint64_t> fetchTotalBytes{0};
    std::atomic<uint64_t> fetchDoneBytes{0};
    std::vector<FileItem> pendingInstall;  // written by the worker only
    // The running task's flag (set while executeDownload runs): a serial
    // download in flight ends soon after it turns false.
    std::atomic<std::atomic<bool>*> activeRun{nullptr};
    // When the running task gave up on a server that asked for patience:
    // seconds since 1970 it asked to wait until; 0 none.
    std::atomic<int64_t> busyUntil{0};

private:
    int fetchWithRetry(Updater& engine, const FileItem& item, int lane,
                       platform::HttpRequest* handle, SharedConnections* connections,
                       const std::atomic<bool>* keepRunning, Logger* log, int n);
    static void laneProgress(int, int, void* user);
    // The first base from `wanted` on (cyclically) not judged dead; `wanted`
    // when all are.
    size_t liveBase(size_t wanted, size_t bases);
    // The same for a lane about to fetch; its transfers then run while `go`
    // holds and that base is not judged dead. bases <= 1: no shared base.
    size_t enterBase(int lane, size_t wanted, size_t bases, const std::atomic<bool>& go);
    // Judges the base dead for the rest of the task and ends the other
    // lanes' transfers on it; false when it was judged so before.
    bool judgeDead(int lane, size_t base);
    // Ends every lane's transfer (the task stops); go is already false.
    void endLanes();
    // The pause before asking a server again that asked to wait `asked`
    // seconds, in seconds; -1 when the task gives up on it for this run
    // (longer than engine.maxRetryPause, or past the task's patience).
    double grantWait(const Updater& engine, int64_t asked);

    std::array<std::atomic<int64_t>, kTransferLanes> laneBytes{};
    std::array<std::atomic<int64_t>, kTransferLanes> laneItemSize{};
    // Lanes' bytes arrived since the worker last reported them.
    std::atomic<bool> bytesPending{false};
    std::mutex laneMutex;
    std::condition_variable laneChanged;
    // Bases (indexes into packageBases) that gave no answer in this task:
    // no file is asked of them again, and files in flight there move on.
    std::mutex baseMutex;
    std::vector<bool> deadBases;  // under baseMutex
    static constexpr size_t kNoSharedBase = size_t(-1);
    std::array<size_t, kTransferLanes> laneBase{};            // under baseMutex
    std::array<std::atomic<bool>, kTransferLanes> laneRun{};  // the lanes' transfers' flags
    // The task's patience with busy servers ends then (set by the first
    // pause; under baseMutex).
    std::chrono::steady_clock::time_point patienceEnds{};
};

}  // namespace Vexa
