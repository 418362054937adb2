#pragma once
// One file over HTTP(S) into one local file, resumable across runs through a
// state file beside the target ("<path>.download_cfg").
//
// A transfer without a resumable record makes one GET, whose headers tell
// the size, entity tag and modification time. A recorded one makes a
// header-only request and a body request from the first missing byte, sent
// with "If-Match" when the recorded tag is strong. A weak tag ("W/...")
// can never satisfy If-Match (servers such as Apache give one for a file
// changed within the last second, CDNs for content they transform), so it
// is never sent: a weak-tagged transfer resumes with the plain range while
// the header-only answer still shows the same tag and size, and the file's
// digest from the list decides in the end (a mismatch fetches it afresh).
// Tags are stored and compared as the server sent them. Progress is flushed
// to the target and recorded in the state file after every chunk that
// leaves the file incomplete, so a transfer broken off at any moment
// resumes from the recorded byte while the tag is unchanged. The state file
// exists only while it holds a record.
//
// Results are raw transfer codes (TransferCode, transfer/error_codes.h):
// 0, 1001 to 1007, or a request result below 1000 (platform::HttpResult); mapTransferCode turns them
// into error codes. Sizes and positions are 64-bit throughout.
//
// Threads: an object is used by one thread from construction to destruction;
// its callbacks and progressHook run on that thread inside the request.
// Only *progressCounter is meant to be read by other threads.

#include <atomic>
#include <cstdint>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "transfer/transfer_limits.h"

namespace Vexa {

namespace platform {
class HttpRequest;
}

class SharedConnections;

// Called after every chunk of body data with kind 2, value 0 and the user
// pointer; runs inside the transfer, so it must return quickly.
using TransferProgressHook = void (*)(int kind, int value, void* user);

// Parses the header text of an answer whose status code the request read as
// `status` (the last answer's, whatever the protocol: an HTTP/2 status line
// has no reason phrase). 404 gives -404; any status but 200 gives -1 with
// the last status line ("HTTP...", its CR kept) copied into statusLine.
// For 200 the header lines of the last answer are read: lines up to LF, at
// most 1022 bytes each (a longer line ends the parse), header names in any
// case at the start of a line:
// - "ETag:" sets etag: trimmed, one leading quote skipped, the first run of
//   non-blank characters (at most 128), a final quote dropped. So W/"x"
//   becomes W/"x without its closing quote.
// - "Last-Modified:" sets timestamp when the HTTP date reader reads it (full
//   month names too): the seconds its calendar fields give in local time.
// Returns the number of ETag and Last-Modified lines used. Outputs not
// mentioned stay untouched.
int parseResponseHeaders(const std::string& headers, long status, int64_t& timestamp,
                         std::string& etag, std::string& statusLine);

// The seconds a Retry-After value asks for: delta-seconds or an HTTP date
// (from now, 0 when past), at most kMaxRetryAfter; -1 when it is neither.
inline constexpr int64_t kMaxRetryAfter = 86400;
int64_t parseRetryAfter(const std::string& value, int64_t now);
// The Retry-After of the last answer of the request when its status is 429
// or 503; -1 otherwise.
int64_t retryAfterOf(const platform::HttpRequest& request);

class ResumableDownload {
public:
    // Stores the names; with resumable, stateFileName is path +
    // ".download_cfg" (else empty: prepare then fails with 1007). handle, when
    // given, is borrowed and never cleaned up; otherwise one is made on first
    // need and owned. Opens nothing.
    ResumableDownload(const std::string& path, const std::string& url, bool resumable,
                      platform::HttpRequest* handle);
    // Cleans up an owned handle, closes both files, and deletes an owned state
    // file that recorded no progress (finished <= 0).
    ~ResumableDownload();
    ResumableDownload(const ResumableDownload&) = delete;
    ResumableDownload& operator=(const ResumableDownload&) = delete;

    // Opens the state file and loads its record. A record that can be
    // resumed (size, tag and bytes) is checked with a header-only request
    // and the target opened at the byte to continue from; otherwise the
    // transfer starts afresh without any request (the GET of perform tells
    // the size and tag: length stays 0 until then). 0, 1001, 1002 (record of another
    // transfer, or partial target shorter than recorded), 1003, 1004, 1005,
    // 1006 (tag changed or file shrank since the record), 1007.
    int prepare();
    // prepare (again), then the body request and the completion check. 0 when
    // the target holds exactly `length` bytes (the state file is then
    // deleted); 1004 when a fresh GET is answered 404; 1006 when the server
    // answered 412, a fresh GET carried no Content-Length, or the byte count
    // differs;
    // 1008 when the file is or grows larger than it can be (maxBytes);
    // 1005 for a body answer other than 200 from byte 0 or 206 from
    // `finished`; a request result otherwise (23 when the target refused bytes).
    // A 200 answer to a resumed request restarts the file from byte 0.
    int perform();
    // Forgets all progress: clears the remote facts, deletes the target file
    // and empties the state record (the state file stays open and owned), so
    // that the next prepare starts from byte 0. Always 0; status becomes 1000.
    int reset();

    // Deletes path + ".download_cfg": 0, or 1001 when it was not deleted.
    int removeStateFile();
    // The header-only request; fills the outputs only on success. 0, 1003
    // (the request failed), 1004 (status line with "404"), 1005 (other status or
    // none; the line goes to extraMessage).
    int fetchHeaders(int64_t& remoteTimestamp, int64_t& remoteLength, std::string& remoteEtag);
    // Compares the server's current headers with a record that has a size:
    // resumes (0, fields kept) while the tag is equal and the file did not
    // shrink; 1006 when it changed; adopts the new facts and restarts from
    // byte 0 when there is no progress, no recorded tag, or more progress
    // than the recorded size.
    int checkRemote();

    // Opens the state file for reading and writing and loads a non-empty
    // record. A missing file makes a new, owned transfer whose file is
    // created by the first record. 0, 1001 (an existing file cannot be
    // opened), 1002 (the file is closed and left alone, ownsStateFile
    // clear), 1007.
    int openStateFile();
    // Parses the open state file into the fields: 0, or 1002 when the header
    // line is missing or the URL or Path line differs from this transfer.
    int readStateFile();
    // Rewrites the record from the fields in one write and flush from the
    // start of the file (creating a new transfer's file first); a shorter
    // record leaves nothing of the old one behind. 0, or -1 when the state
    // file is not open and is not this transfer's to create.
    int writeStateFile();

    // --- fields ---
    int status = 0;  // last result of prepare, perform or reset
    std::string url;
    std::string path;
    std::string stateFileName;                        // path + ".download_cfg"
    bool ownsStateFile = false;                       // only then may this object delete it
    std::string etag;                                 // without surrounding quotes; empty: none
    int64_t timestamp = 0;                            // Last-Modified, seconds since 1970
    int64_t length = 0;                               // remote size; 0 unknown, -1 not reported
    int64_t finished = 0;                             // bytes of the remote file the target holds
    std::atomic<int64_t>* progressCounter = nullptr;  // receives finished per chunk
    long lowSpeedTime = kLowSpeedTimeSeconds;  // seconds below kLowSpeedLimit before giving up
    // The most bytes the file can legitimately have (negative: no bound). A
    // larger announced size, or a body that runs past it or past the
    // announced size, ends the transfer with 1008; nothing beyond is written.
    int64_t maxBytes = -1;
    long timeoutSeconds = 0;  // overall limit of each request (0: none)
    // While set and false, a request in flight ends within about a second
    // (HttpResult::kAbortedByCallback); the bytes got so far stay recorded for a resume.
    const std::atomic<bool>* keepRunning = nullptr;
    std::string extraMessage;  // why the last request failed, for the log
    // The wait a 429 or 503 answer asked for with Retry-After, in seconds
    // (capped at a day); -1 when the last refusal asked for none.
    int64_t retryAfter = -1;
    TransferProgressHook progressHook = nullptr;
    void* progressHookUser = nullptr;
    // When set, the requests run there, sharing its connections (and the
    // callbacks run on its thread while this object's caller waits).
    SharedConnections* connections = nullptr;

private:
    enum class BodyVerdict { Unchecked, Accepted, RestartFromZero, RemoteChanged, Refused };
    size_t onBodyData(const char* data, size_t bytes);
    size_t onResponseHeader(const char* data, size_t bytes);
    // Takes the fresh GET's size and tag into the fields once its answer is
    // accepted; false (stop the body) when it has no size or is too large.
    bool adoptFreshAnswer();
    // The stop rule on a request about to run.
    void watchStop(platform::HttpRequest& request);
    // Writes the gathered bytes and records them; false when the target
    // refused them (then they are no longer counted).
    bool flushPending();
    // Runs a prepared request, through the shared connections when given;
    // the request result (platform::HttpResult).
    int run(platform::HttpRequest& request);

    // The handle in use, reset and given the request hook; nullptr when
    // none could be made.
    platform::HttpRequest* freshRequest();
    // One body request from `finished`; returns the request result and leaves
    // the verdict on the answer's status in m_verdict.
    int requestBody(const std::vector<std::string>& headers);
    BodyVerdict judgeStatus() const;
    // (Re)opens the target, unbuffered; mode without binary.
    bool openTarget(std::ios::openmode mode);
    // Opens the state file as m_state.open would, never through a link.
    void openState(std::ios::openmode mode);
    // Opens the target truncated, emptying first a record that would claim
    // bytes the target no longer holds.
    void openTargetAfresh();
    // Truncates the state file to nothing while keeping it open.
    void clearStateRecord();

    platform::HttpRequest* m_request = nullptr;  // the request in use
    std::unique_ptr<platform::HttpRequest> m_ownedHandle;
    std::filebuf m_target;        // unbuffered: each chunk goes straight to the file
    bool m_targetAfresh = false;  // m_target was opened empty and nothing written since
    bool m_tooLarge = false;      // the body ran past what the file can be
    // No usable record: the GET itself tells the size and tag (no
    // header-only request), adopted from its headers at the first byte.
    bool m_fresh = false;
    bool m_freshAdopted = false;    // the fresh GET's facts are in the fields
    bool m_noLength = false;        // the fresh GET carried no Content-Length
    std::string m_responseHeaders;  // of the body request, for the fresh path
    std::fstream m_state;
    bool m_stateDeferred = false;  // ours but not made yet: the first record creates it
    uint64_t m_stateSize = 0;      // bytes the state file holds
    std::string m_record;          // reused buffer for writeStateFile
    // Body bytes received (counted in finished) but not yet written.
    std::string m_pending;
    static constexpr size_t kGatherBytes = size_t(256) << 10;
    static constexpr std::chrono::milliseconds kGatherTime{200};
    std::chrono::steady_clock::time_point m_lastFlush{};
    int64_t m_requestedFrom = 0;  // first byte asked for by the body request
    BodyVerdict m_verdict = BodyVerdict::Unchecked;
};

// Fetches url into path with a fresh object and handle: one perform, and
// after 1006 one fresh start. Each request ends after timeoutSeconds (0:
// only the low-speed rule); the bytes got so far stay recorded for the next
// attempt. Returns the mapped error code (mapTransferCode); 2 when path or
// url is null. A transfer ends within about a second once *keepRunning
// turns false (its bytes stay recorded). With maxBytes, a file that would be
// larger ends at once as invalid (12), and nothing of it is kept. With
// connections, the requests run there (reusing the run's connection).
[[nodiscard]] int downloadFile(const char* path, const char* url, bool resumable,
                               long timeoutSeconds = 0,
                               const std::atomic<bool>* keepRunning = nullptr, int64_t maxBytes = 0,
                               SharedConnections* connections = nullptr);

// Deletes path and its state record, whatever they hold: for bytes that can
// never be the file.
void removeTransfer(const std::string& path);

// Removes the state file of path and, only when that worked, the partial
// target. Returns the raw code: 0, or 1001 when there was no state file (the
// target is then left alone).
[[nodiscard]] int discardDownload(const std::string& path);

}  // namespace Vexa
