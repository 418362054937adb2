#pragma once
// Transfers of several threads on one libcurl multi handle, so that they
// share its connections: to an HTTP/2 server every transfer in flight runs
// as a stream of one connection, after a single handshake; to an HTTP/1.1
// server at most kMaxConnections connections are opened, as before.
//
// A thread hands its prepared easy handle to perform() and waits there; the
// transfer runs on the multiplexer's own thread, which is also where the
// handle's callbacks are called. Options, deadlines, the low-speed rule and
// a stop through the progress callback work as with curl_easy_perform.

#include <condition_variable>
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
    // Runs the transfer as curl_easy_perform does and returns its CURLcode.
    int perform(CURL* easy);

private:
    struct Job {
        CURL* easy;
        int result = 0;
        bool done = false;
    };
    void run();

    CURLM* multi = nullptr;
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<Job*> incoming;
    bool stopping = false;
    std::thread thread;
};

}  // namespace Vexa
