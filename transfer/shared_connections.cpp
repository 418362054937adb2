#include "transfer/shared_connections.h"

#include <curl/curl.h>

namespace Vexa {

SharedConnections::SharedConnections() : multi(curl_multi_init()) {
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
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
}

int SharedConnections::perform(CURL* easy) {
    if (!multi) return curl_easy_perform(easy);
    // Waits for a connection that can carry it as a stream rather than
    // opening one more while the first is still being made.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    Job job{easy};
    std::unique_lock<std::mutex> lock(mutex);
    incoming.push_back(&job);
    curl_multi_wakeup(multi);
    finished.wait(lock, [&] { return job.done; });
    return job.result;
}

void SharedConnections::run() {
    int running = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stopping comes only once every perform has returned.
            if (stopping) break;
            for (Job* job : incoming) {
                curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job);
                if (curl_multi_add_handle(multi, job->easy) != CURLM_OK) {
                    job->result = CURLE_FAILED_INIT;
                    job->done = true;
                    finished.notify_all();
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
            curl_multi_remove_handle(multi, easy);
            std::lock_guard<std::mutex> lock(mutex);
            job->result = result;
            job->done = true;
            finished.notify_all();
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

}  // namespace Vexa
