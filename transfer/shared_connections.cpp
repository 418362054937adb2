/*
 * Runs libcurl easy transfers on one background thread through a multi handle, so that transfers
 * can share connections and multiplexed HTTP/2 streams. A caller hands transfers to
 * performTogether, which queues Job records under the mutex, wakes the thread and waits until
 * every job is done. run takes the queued handles into the multi handle, drives libcurl, collects
 * finished handles and reports each through end. About once a second judgeSpeeds applies the
 * low-speed rule itself. Without a multi handle, transfers run one after another on the caller's
 * thread with libcurl's own low-speed options.
 */
#include "transfer/shared_connections.h"

#include <curl/curl.h>

#include <algorithm>

#include "transfer/transfer_limits.h"

namespace Vexa {

SharedConnections::SharedConnections() : multi(curl_multi_init()) {
    // Without a multi handle no thread is started, so the destructor has nothing to join and
    // performTogether takes its sequential path.
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
    thread = std::thread([this] { run(); });
}

SharedConnections::~SharedConnections() {
    if (!multi) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    // Wakes curl_multi_poll so the thread sees stopping without waiting out its one-second poll;
    // the join comes before cleanup because the thread still uses multi.
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
}

int SharedConnections::perform(const Transfer& transfer) {
    std::vector<int> results;
    performTogether({transfer}, results);
    // performTogether assigns one result per transfer, so index 0 exists.
    return results[0];
}

void SharedConnections::performTogether(const std::vector<Transfer>& transfers,
                                        std::vector<int>& results) {
    results.assign(transfers.size(), CURLE_FAILED_INIT);
    if (!multi) {
        for (size_t i = 0; i < transfers.size(); ++i) {
            CURL* easy = transfers[i].easy;
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, transfers[i].lowSpeedSeconds);
            results[i] = curl_easy_perform(easy);
        }
        return;
    }
    // The thread holds pointers into this local vector, so the function must not return before
    // every job is done; the wait below ensures that.
    std::vector<Job> jobs;
    jobs.reserve(transfers.size());
    for (const Transfer& transfer : transfers) {
        // Waits for a connection that can carry it as a stream rather than
        // opening one more while the first is still being made.
        curl_easy_setopt(transfer.easy, CURLOPT_PIPEWAIT, 1L);
        // Judged here, not by libcurl: see the header.
        curl_easy_setopt(transfer.easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
        jobs.emplace_back(transfer);
    }
    std::unique_lock<std::mutex> lock(mutex);
    for (Job& job : jobs) incoming.push_back(&job);
    curl_multi_wakeup(multi);
    // done is set under the same mutex, by end or by run, so the predicate never reads a
    // half-finished job.
    finished.wait(lock, [&] {
        return std::all_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.done; });
    });
    for (size_t i = 0; i < jobs.size(); ++i) results[i] = jobs[i].result;
}

void SharedConnections::Speed::add(Clock::time_point at, int64_t bytes) {
    // Keeps only the newest kSpeedSamples samples, dropping the oldest.
    if (samples.size() == kSpeedSamples) samples.erase(samples.begin());
    samples.push_back(Sample{at, bytes});
}

double SharedConnections::Speed::perSecond() const {
    if (samples.size() < 2) return -1;
    const double seconds =
        std::chrono::duration<double>(samples.back().at - samples.front().at).count();
    if (seconds <= 0) return -1;
    // Rate between the first and last sample: 0 and 100000 bytes taken 4 seconds apart give 25000
    // bytes per second. Fewer than two samples, or no time between them, give -1, meaning unknown.
    return double(samples.back().bytes - samples.front().bytes) / seconds;
}

void SharedConnections::end(Job* job, int result) {
    std::lock_guard<std::mutex> lock(mutex);
    job->result = result;
    job->done = true;
    // Notifies all waiters, since several callers may be waiting on the same condition variable
    // for their own jobs.
    finished.notify_all();
}

void SharedConnections::judgeSpeeds(std::vector<Job*>& active, Clock::time_point now) {
    for (Job* job : active) {
        curl_off_t body = 0;
        curl_easy_getinfo(job->transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
        // moved totals body bytes over all transfers; a count that goes back adds nothing rather
        // than subtracting.
        moved += std::max<int64_t>(int64_t(body) - job->seen, 0);
        job->seen = int64_t(body);
        job->own.add(now, job->seen);
    }
    together.add(now, moved);
    for (auto it = active.begin(); it != active.end();) {
        Job* job = *it;
        long version = 0;
        curl_easy_getinfo(job->transfer.easy, CURLINFO_HTTP_VERSION, &version);
        // Not answered yet (waiting for a connection or for its turn) or
        // a stream: the connection's bytes tell whether the link moves.
        const bool shared = version == 0 || version >= long(CURL_HTTP_VERSION_2_0);
        const double speed = shared ? together.perSecond() : job->own.perSecond();
        // An unknown speed, or one at or above the limit, clears slowness. The first slow
        // judgement starts the clock; with lowSpeedSeconds of 30, a job still slow 30 seconds
        // later ends with CURLE_OPERATION_TIMEDOUT.
        if (speed < 0 || speed >= double(kLowSpeedLimit)) {
            job->slow = false;
        } else if (!job->slow) {
            job->slow = true;
            job->slowSince = now;
        } else if (now - job->slowSince >= std::chrono::seconds(job->transfer.lowSpeedSeconds)) {
            // The handle is removed before end, because end lets the waiting caller return and
            // release its job.
            curl_multi_remove_handle(multi, job->transfer.easy);
            end(job, CURLE_OPERATION_TIMEDOUT);
            it = active.erase(it);
            continue;
        }
        ++it;
    }
}

void SharedConnections::run() {
    std::vector<Job*> active;
    Clock::time_point lastJudged = Clock::now();
    int running = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stopping comes only once every perform has returned.
            if (stopping) break;
            for (Job* job : incoming) {
                // Stores the Job pointer so that the done message can find its job again.
                curl_easy_setopt(job->transfer.easy, CURLOPT_PRIVATE, job);
                if (curl_multi_add_handle(multi, job->transfer.easy) != CURLM_OK) {
                    job->result = CURLE_FAILED_INIT;
                    job->done = true;
                    finished.notify_all();
                } else {
                    const Clock::time_point now = Clock::now();
                    job->own.add(now, 0);
                    // A quiet spell before this transfer is no slowness of it.
                    if (active.empty()) together.samples.assign(1, Sample{now, moved});
                    active.push_back(job);
                }
            }
            incoming.clear();
        }
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const int result = message->data.result;
            Job* job = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
            curl_off_t body = 0;
            curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
            // Counts the bytes since the last judgement, so that moved stays complete.
            moved += std::max<int64_t>(int64_t(body) - job->seen, 0);
            curl_multi_remove_handle(multi, easy);
            active.erase(std::find(active.begin(), active.end(), job));
            end(job, result);
        }
        // Once a second: libcurl's poll below returns at least that often.
        const Clock::time_point now = Clock::now();
        if (now - lastJudged >= std::chrono::seconds(1) && !active.empty()) {
            lastJudged = now;
            judgeSpeeds(active, now);
        }
        // Sleeps up to 1000 ms, until socket activity or a wakeup from performTogether or the
        // destructor.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

}  // namespace Vexa
