#pragma once
// Transfers of several threads on one libcurl multi handle, so that they
// share its connections: to an HTTP/2 server every transfer in flight runs
// as a stream of one connection, after a single handshake; to an HTTP/1.1
// server at most kMaxConnections connections are opened, as before.
//
// A thread hands its prepared easy handle to perform() and waits there; the
// transfer runs on the multiplexer's own thread, which is also where the
// handle's callbacks are called. Options, deadlines and a stop through the
// progress callback work as with curl_easy_perform. The low-speed rule
// (kLowSpeedLimit for the given seconds) is kept here instead of by
// libcurl: streams of one connection share its bandwidth, so a stream is
// judged by what all of them move together (a link of 64 KB/s carries 64
// streams at 1 KB/s each, and is not slow); a transfer on a connection of
// its own (HTTP/1.x) is judged by its own bytes, as libcurl would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

typedef void CURL;
typedef void CURLM;

namespace Vexa {

class SharedConnections {
public:
    // Connections to one host: six, as browsers open over HTTP/1.1.
    static constexpr long kMaxConnections = 6;

    SharedConnections();
    // Every perform must have returned.
    ~SharedConnections();
    SharedConnections(const SharedConnections&) = delete;
    SharedConnections& operator=(const SharedConnections&) = delete;

    // False when libcurl could not make the multi handle (then callers
    // perform on their own).
    bool ready() const { return multi != nullptr; }

    struct Transfer {
        CURL* easy;
        long lowSpeedSeconds;  // ended when slower than kLowSpeedLimit this long
    };
    // Runs the transfer as curl_easy_perform does and returns its CURLcode
    // (CURLE_OPERATION_TIMEDOUT when found too slow).
    int perform(const Transfer& transfer);
    // Runs them all at once and returns when every one has ended, with each
    // one's CURLcode in results.
    void performTogether(const std::vector<Transfer>& transfers, std::vector<int>& results);

private:
    using Clock = std::chrono::steady_clock;
    // Bytes moved up to a moment; the speed is taken over the last few.
    struct Sample {
        Clock::time_point at;
        int64_t bytes;
    };
    struct Speed {
        std::vector<Sample> samples;  // oldest first, at most kSpeedSamples
        void add(Clock::time_point at, int64_t bytes);
        // Bytes per second over the samples; -1 while there is one sample.
        double perSecond() const;
    };
    struct Job {
        explicit Job(const Transfer& t) : transfer(t) {}
        Transfer transfer;
        int result = 0;
        bool done = false;
        // The multiplexer's own.
        int64_t seen = 0;  // body bytes counted so far
        Speed own;
        bool slow = false;
        Clock::time_point slowSince;
    };
    static constexpr size_t kSpeedSamples = 6;

    void run();
    void judgeSpeeds(std::vector<Job*>& active, Clock::time_point now);
    void end(Job* job, int result);

    CURLM* multi = nullptr;
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<Job*> incoming;
    bool stopping = false;
    std::thread thread;
    // The multiplexer's own: every body byte moved, and its speed.
    int64_t moved = 0;
    Speed together;
};

}  // namespace Vexa
