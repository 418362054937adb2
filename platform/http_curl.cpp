// The HTTP seam on libcurl: one easy handle per HttpRequest, a multi handle
// on a thread of its own for HttpConnections, one on the caller's thread for
// HttpGroup.
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/proxy.h"
#include "platform/trust_store.h"

namespace Vexa::platform {

// These checks pin the header's result numbers to libcurl's and OpenSSL's own. That lets perform()
// return a curl code cast to int unchanged, and certificateResult() pass the verification result
// straight through.
static_assert(HttpResult::kFailedInit == CURLE_FAILED_INIT);
static_assert(HttpResult::kCouldNotConnect == CURLE_COULDNT_CONNECT);
static_assert(HttpResult::kPartialFile == CURLE_PARTIAL_FILE);
static_assert(HttpResult::kWriteError == CURLE_WRITE_ERROR);
static_assert(HttpResult::kTimedOut == CURLE_OPERATION_TIMEDOUT);
static_assert(HttpResult::kAbortedByCallback == CURLE_ABORTED_BY_CALLBACK);
static_assert(HttpResult::kCertificateRefused == CURLE_PEER_FAILED_VERIFICATION);
static_assert(kCertificateNotYetValid == X509_V_ERR_CERT_NOT_YET_VALID);
static_assert(kCertificateExpired == X509_V_ERR_CERT_HAS_EXPIRED);

void startHttp() {
    // CURL_GLOBAL_ALL sets up every part of libcurl, its TLS library included. Its result is not
    // checked here.
    curl_global_init(CURL_GLOBAL_ALL);
}

void stopHttp() {
    curl_global_cleanup();
}

int64_t parseHttpDate(const std::string& text) {
    // curl_getdate yields -1 for text it cannot read, which is the header's "none". No reference
    // time is passed.
    return int64_t(curl_getdate(text.c_str(), nullptr));
}

// The easy handle lives across reset() so libcurl can reuse its connection. The header list is
// kept here because CURLOPT_HTTPHEADER holds only a pointer to it, so it must outlive the request.
struct HttpRequest::Impl {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    Sink header;
    Sink body;
    Watch watch;

    // libcurl passes size*count bytes. With no sink the whole amount is reported taken and the
    // transfer goes on; a sink returning fewer makes libcurl end with CURLE_WRITE_ERROR.
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        return self->header ? self->header(data, size * count) : size * count;
    }
    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        return self->body ? self->body(data, size * count) : size * count;
    }
    // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. Only the received body
    // count reaches the watch; the totals and the upload figures are ignored.
    static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(user);
        return self->watch && !self->watch(int64_t(received)) ? 1 : 0;
    }
    void freeHeaders() {
        curl_slist_free_all(headers);
        // Nulling the pointer keeps a second call, as from the destructor after reset(), from
        // freeing the list twice.
        headers = nullptr;
    }
};

HttpRequest::HttpRequest() : d(std::make_unique<Impl>()) {
    // A null handle makes reset() return false and perform() return kFailedInit.
    d->curl = curl_easy_init();
}

HttpRequest::~HttpRequest() {
    // The handle is cleaned up before the list it may still point at.
    if (d->curl) curl_easy_cleanup(d->curl);
    d->freeHeaders();
}

bool HttpRequest::reset(long connectTimeoutSeconds) {
    // The callbacks are cleared even without a handle, so a sink of the previous request is never
    // called for the next one.
    d->header = nullptr;
    d->body = nullptr;
    d->watch = nullptr;
    if (!d->curl) return false;
    curl_easy_reset(d->curl);
    // The list is freed only after curl_easy_reset, once the handle no longer refers to it.
    d->freeHeaders();
    if (!configureRequest(d->curl, connectTimeoutSeconds)) return false;
    // curl_easy_reset removed the callbacks, so they are set again. They point at Impl, so sinks
    // installed later by onHeader and onBody are found when libcurl calls.
    curl_easy_setopt(d->curl, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(d->curl, CURLOPT_WRITEDATA, d.get());
    curl_easy_setopt(d->curl, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(d->curl, CURLOPT_HEADERDATA, d.get());
    return true;
}

void HttpRequest::setUrl(const std::string& url) {
    curl_easy_setopt(d->curl, CURLOPT_URL, url.c_str());
}

void HttpRequest::setHeadOnly() {
    curl_easy_setopt(d->curl, CURLOPT_NOBODY, 1L);
}

void HttpRequest::setFirstByte(int64_t byte) {
    // libcurl turns this into "Range: bytes=<byte>-"; 0 asks for the whole body.
    curl_easy_setopt(d->curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t(byte));
}

void HttpRequest::setHeaders(const std::vector<std::string>& lines) {
    // Each call replaces the earlier list. If an append fails, the lines gathered so far are kept
    // and the rest dropped; an empty vector leaves no extra headers.
    d->freeHeaders();
    for (const std::string& line : lines) {
        curl_slist* more = curl_slist_append(d->headers, line.c_str());
        if (!more) break;
        d->headers = more;
    }
    curl_easy_setopt(d->curl, CURLOPT_HTTPHEADER, d->headers);
}

void HttpRequest::setTimeout(long seconds) {
    curl_easy_setopt(d->curl, CURLOPT_TIMEOUT, seconds);
}

void HttpRequest::setLowSpeed(long bytesPerSecond, long seconds) {
    // libcurl ends the transfer with CURLE_OPERATION_TIMEDOUT once its average stays below
    // bytesPerSecond for the given seconds; a zero limit or time turns the rule off.
    curl_easy_setopt(d->curl, CURLOPT_LOW_SPEED_LIMIT, bytesPerSecond);
    curl_easy_setopt(d->curl, CURLOPT_LOW_SPEED_TIME, seconds);
}

void HttpRequest::setWaitToShare() {
    curl_easy_setopt(d->curl, CURLOPT_PIPEWAIT, 1L);
}

void HttpRequest::onHeader(Sink sink) {
    d->header = std::move(sink);
}

void HttpRequest::onBody(Sink sink) {
    d->body = std::move(sink);
}

void HttpRequest::onWatch(Watch watch) {
    d->watch = std::move(watch);
    // libcurl calls it about once a second even while nothing arrives.
    curl_easy_setopt(d->curl, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(d->curl, CURLOPT_XFERINFODATA, d.get());
    // Without NOPROGRESS set to 0, libcurl never calls the xferinfo function.
    curl_easy_setopt(d->curl, CURLOPT_NOPROGRESS, 0L);
}

int HttpRequest::perform() {
    if (!d->curl) return HttpResult::kFailedInit;
    // Blocks this thread until the transfer ends, calling the sinks and the watch on it.
    return int(curl_easy_perform(d->curl));
}

long HttpRequest::status() const {
    long code = 0;
    // A failed query also reads as 0, the same as no answer.
    if (!d->curl || curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return code;
}

int64_t HttpRequest::contentLength() const {
    curl_off_t size = -1;
    if (!d->curl ||
        curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK)
        return -1;
    // libcurl itself reports -1 while no length is known.
    return int64_t(size);
}

int64_t HttpRequest::bodyBytes() const {
    curl_off_t body = 0;
    if (d->curl) curl_easy_getinfo(d->curl, CURLINFO_SIZE_DOWNLOAD_T, &body);
    return int64_t(body);
}

HttpProtocol HttpRequest::protocol() const {
    long version = 0;
    if (d->curl) curl_easy_getinfo(d->curl, CURLINFO_HTTP_VERSION, &version);
    // The version stays 0 until an answer is read. HTTP/2 and anything newer (HTTP/3) count as
    // Http2: a stream that may share its connection.
    if (version == 0) return HttpProtocol::None;
    return version >= long(CURL_HTTP_VERSION_2_0) ? HttpProtocol::Http2 : HttpProtocol::Http1;
}

bool HttpRequest::requestSent() const {
    curl_off_t sent = 0;  // when the request went out: after the connection and its handshake
    // The pre-transfer time is in microseconds and stays 0 when the connection or the TLS
    // handshake never completed.
    return d->curl && curl_easy_getinfo(d->curl, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
           sent > 0;
}

std::optional<std::string> HttpRequest::header(const char* name) const {
    curl_header* found = nullptr;
    // Index 0 picks the first header of that name, and request -1 picks the last answer, after
    // redirects and interim ones.
    if (!d->curl || curl_easy_header(d->curl, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK)
        return std::nullopt;
    return std::string(found->value);
}

long HttpRequest::proxyConnectStatus() const {
    // Both proxy facts are read by proxy.h from the same handle.
    return d->curl ? platform::proxyConnectStatus(d->curl) : 0;
}

bool HttpRequest::proxyWantsPassword() const {
    return d->curl && platform::proxyWantsPassword(d->curl);
}

long HttpRequest::certificateResult() const {
    long verified = 0;
    // The value is OpenSSL's verification code, 0 when the certificate was accepted or never
    // checked.
    if (!d->curl || curl_easy_getinfo(d->curl, CURLINFO_SSL_VERIFYRESULT, &verified) != CURLE_OK)
        return 0;
    return verified;
}

// --- HttpConnections ---

struct HttpConnections::Impl {
    using Clock = std::chrono::steady_clock;
    // Taken about once a second, six samples span about five seconds, so each speed is an average
    // over that spell.
    static constexpr size_t kSpeedSamples = 6;
    // Bytes moved up to a moment; the speed is taken over the last few.
    struct Sample {
        Clock::time_point at;
        int64_t bytes;
    };
    struct Speed {
        std::vector<Sample> samples;  // oldest first, at most kSpeedSamples
        // The oldest sample is dropped first, so a burst older than the window no longer props up
        // the speed.
        void add(Clock::time_point at, int64_t bytes) {
            if (samples.size() == kSpeedSamples) samples.erase(samples.begin());
            samples.push_back(Sample{at, bytes});
        }
        // Bytes per second over the samples; -1 while there is one sample.
        double perSecond() const {
            if (samples.size() < 2) return -1;
            const double seconds =
                std::chrono::duration<double>(samples.back().at - samples.front().at).count();
            // Equal times would divide by zero; such a reading counts as unknown. Example: samples
            // at 0 s with 0 bytes and at 5 s with 320000 bytes give 64000 bytes per second.
            if (seconds <= 0) return -1;
            return double(samples.back().bytes - samples.front().bytes) / seconds;
        }
    };
    // A Job lives in the caller's vector inside performTogether. The multiplexer thread keeps a
    // pointer to it until done is set under the mutex, which is why the caller waits there.
    struct Job {
        explicit Job(const Transfer& t) : transfer(t), easy(t.request->impl().curl) {}
        Transfer transfer;
        CURL* easy;
        int result = 0;
        bool done = false;
        // The multiplexer's own.
        int64_t seen = 0;  // body bytes counted so far
        Speed own;
        bool slow = false;
        Clock::time_point slowSince;
    };

    // A null multi handle leaves ready() false and no thread started.
    explicit Impl(long limit) : lowSpeedLimit(limit), multi(curl_multi_init()) {}
    void run();
    void judgeSpeeds(std::vector<Job*>& active, Clock::time_point now);
    void end(Job* job, int result);

    const long lowSpeedLimit;
    CURLM* multi = nullptr;
    // The mutex guards incoming, stopping, and each job's result and done. Only the thread touches
    // moved, together and the jobs' speed fields.
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<Job*> incoming;
    bool stopping = false;
    std::thread thread;
    // The multiplexer's own: every body byte moved, and its speed.
    int64_t moved = 0;
    Speed together;
};

HttpConnections::HttpConnections(long lowSpeedLimit) : d(std::make_unique<Impl>(lowSpeedLimit)) {
    if (!d->multi) return;
    // Multiplexing lets HTTP/2 requests share one connection. The thread starts last, after the
    // options are set.
    curl_multi_setopt(d->multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(d->multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
    d->thread = std::thread([this] { d->run(); });
}

HttpConnections::~HttpConnections() {
    if (!d->multi) return;
    {
        // stopping is set under the lock. The wakeup then breaks curl_multi_poll, so the thread
        // sees it without waiting out its second. The join comes before cleanup because the thread
        // still uses the multi handle.
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    curl_multi_wakeup(d->multi);
    d->thread.join();
    curl_multi_cleanup(d->multi);
}

bool HttpConnections::ready() const {
    return d->multi != nullptr;
}

int HttpConnections::perform(const Transfer& transfer) {
    std::vector<int> results;
    performTogether({transfer}, results);
    // A single transfer runs as a group of one, so there is always exactly one result.
    return results[0];
}

void HttpConnections::performTogether(const std::vector<Transfer>& transfers,
                                      std::vector<int>& results) {
    // Every slot starts as CURLE_FAILED_INIT until its job ends.
    results.assign(transfers.size(), CURLE_FAILED_INIT);
    // Without a multi handle, each request runs in turn on the caller's thread, judged by
    // libcurl's own low-speed rule.
    if (!d->multi) {
        for (size_t i = 0; i < transfers.size(); ++i) {
            HttpRequest& request = *transfers[i].request;
            request.setLowSpeed(d->lowSpeedLimit, transfers[i].lowSpeedSeconds);
            results[i] = request.perform();
        }
        return;
    }
    using Job = Impl::Job;
    std::vector<Job> jobs;
    jobs.reserve(transfers.size());
    for (const Transfer& transfer : transfers) {
        // Waits for a connection that can carry it as a stream rather than
        // opening one more while the first is still being made.
        transfer.request->setWaitToShare();
        // Judged here, not by libcurl: see the header.
        curl_easy_setopt(transfer.request->impl().curl, CURLOPT_LOW_SPEED_LIMIT, 0L);
        // Once the loop ends the jobs stay put, and pointers to them are handed over below.
        jobs.emplace_back(transfer);
    }
    std::unique_lock<std::mutex> lock(d->mutex);
    for (Job& job : jobs) d->incoming.push_back(&job);
    curl_multi_wakeup(d->multi);
    // done is set only under this mutex, by end() or by a failed add, so the check cannot miss a
    // notification.
    d->finished.wait(lock, [&] {
        return std::all_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.done; });
    });
    for (size_t i = 0; i < jobs.size(); ++i) results[i] = jobs[i].result;
}

void HttpConnections::Impl::end(Job* job, int result) {
    std::lock_guard<std::mutex> lock(mutex);
    job->result = result;
    job->done = true;
    // notify_all because several callers may wait on this one condition, each for its own jobs.
    finished.notify_all();
}

void HttpConnections::Impl::judgeSpeeds(std::vector<Job*>& active, Clock::time_point now) {
    for (Job* job : active) {
        const int64_t body = job->transfer.request->bodyBytes();
        // max with 0 keeps moved from ever shrinking. Example: two streams that each gained 32000
        // bytes in the last second add 64000.
        moved += std::max<int64_t>(body - job->seen, 0);
        job->seen = body;
        job->own.add(now, job->seen);
    }
    together.add(now, moved);
    for (auto it = active.begin(); it != active.end();) {
        Job* job = *it;
        // Not answered yet (waiting for a connection or for its turn) or
        // a stream: the connection's bytes tell whether the link moves.
        const bool shared = job->transfer.request->protocol() != HttpProtocol::Http1;
        const double speed = shared ? together.perSecond() : job->own.perSecond();
        // An unknown speed counts as not slow. The first slow reading starts the clock, and a fast
        // one resets it. With lowSpeedSeconds 10 and slowness first seen at 3 s, the job ends at
        // the first judging at 13 s or later.
        if (speed < 0 || speed >= double(lowSpeedLimit)) {
            job->slow = false;
        } else if (!job->slow) {
            job->slow = true;
            job->slowSince = now;
        } else if (now - job->slowSince >= std::chrono::seconds(job->transfer.lowSpeedSeconds)) {
            // The handle leaves the multi before end(), because after end() the caller may return,
            // destroy the Job and reuse its request.
            curl_multi_remove_handle(multi, job->easy);
            end(job, CURLE_OPERATION_TIMEDOUT);
            it = active.erase(it);
            continue;
        }
        ++it;
    }
}

// Each turn takes new jobs under the lock, drives the transfers, ends the finished ones, judges
// speeds once a second and polls.
void HttpConnections::Impl::run() {
    std::vector<Job*> active;
    Clock::time_point lastJudged = Clock::now();
    int running = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stopping comes only once every perform has returned.
            if (stopping) break;
            for (Job* job : incoming) {
                // CURLOPT_PRIVATE links the handle back to its Job for curl_multi_info_read.
                curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job);
                if (curl_multi_add_handle(multi, job->easy) != CURLM_OK) {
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
            const int64_t body = job->transfer.request->bodyBytes();
            // The last bytes count toward moved before the job leaves, so the shared speed keeps
            // them.
            moved += std::max<int64_t>(body - job->seen, 0);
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
        // Waits at most 1000 ms. A wakeup from performTogether or the destructor returns sooner.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

// --- HttpGroup ---

HttpGroup::HttpGroup() = default;

HttpGroup::~HttpGroup() {
    // The multi handle is made on first use and kept, so its connections serve later calls.
    if (multi) curl_multi_cleanup(static_cast<CURLM*>(multi));
}

void HttpGroup::performTogether(const std::vector<HttpRequest*>& requests,
                                std::vector<int>& results) {
    // A slot stays -1 for a request that was never added or never ended. If no multi handle can be
    // made, all stay -1.
    results.assign(requests.size(), -1);
    if (!multi) {
        multi = curl_multi_init();
        if (!multi) return;
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, HttpConnections::kMaxConnections);
    }
    int running = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        CURL* easy = requests[i]->impl().curl;
        // Each handle knows the slot of its result (the vector is not resized).
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &results[i]);
        if (curl_multi_add_handle(multi, easy) == CURLM_OK) ++running;
    }
    while (running > 0) {
        // running is recounted by libcurl on each call.
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            int* slot = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE,
                              reinterpret_cast<char**>(&slot));
            if (slot) *slot = int(message->data.result);
            curl_multi_remove_handle(multi, message->easy_handle);
        }
        // Polls only while something still runs, for up to a second.
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Whatever did not end (the multi handle failed) leaves it now.
    for (HttpRequest* request : requests) curl_multi_remove_handle(multi, request->impl().curl);
}

}  // namespace Vexa::platform
