#pragma once
// The update engine: paths of one installation, the file list of the target
// version, transfer settings, logger, progress callback and the download
// task's worker thread.
//
// Threads: the UI thread configures, checks versions, starts and stops the
// task and reads progress; the worker runs the task and calls the progress
// callback. Counters, state and flags read across threads are atomic, so the
// worker never waits for the UI thread. The UI thread must not call
// checkNewVersion, loadItemListFromURL, checkLocalFiles or setPath while a
// task runs.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "logging/logger.h"
#include "update/release_signature.h"

namespace boost {
class thread;
}
typedef void CURL;

namespace Vexa {

enum UpdaterState : int32_t {
    Idle = 0,
    LoadingList = 1,
    CheckingFiles = 2,
    Downloading = 3,
    Failed = 4,
    Stopped = 5,
    Finished = 6,
};

// Progress events: 1 a phase or item begins, 0 it ends, 2 bytes arrived.
enum ProgressEvent : int32_t { kEventEnd = 0, kEventBegin = 1, kEventBytes = 2 };

// Called on the worker thread; must return quickly and never block.
using ProgressCallback = void (*)(int32_t state, int32_t event, int32_t index, int32_t result,
                                  void* user);

// One entry of a file list: a file with its digest and size, or a folder
// ("<DIR>").
struct FileItem {
    FileItem() = default;
    // Null texts give empty strings.
    FileItem(const char* url, const char* path, const char* md5, int32_t size);

    std::string url;   // full download URL, filled when the list is loaded
    std::string path;  // relative to the installation folder, as listed
    std::string md5;   // 32 lower-case hex digits, or "<DIR>"
    int32_t size = 0;
};

inline constexpr const char* kFolderDigest = "<DIR>";

// Transfer progress hook: reports (state, 2, currentIndex, 0) to the
// callback of the Updater passed as user.
void onTransferProgress(int kind, int value, void* user);

// Parses a version answer; returns the number of recognised key lines.
// Outputs the answer does not give keep their values.
int parseVersionInfo(std::istream& in, int32_t& targetVersion, std::string& baseUrl,
                     std::string& packageDir, std::string& fileListUrl);

class Updater {
public:
    Updater();
    // Stops a running task and waits for its worker, then releases the
    // handle, the thread object and the owned logger.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Null arguments keep their fields; downloadDir defaults to localDir.
    // Always empties the list and the done-bytes counter.
    void setPath(const char* localDir, const char* baseUrl, const char* remoteDir,
                 const char* fileListUrl, const char* downloadDir);
    void setCallback(ProgressCallback callback, void* user);
    // Switches to a new file logger (daily files "name.YYYY-MM-DD.ext")
    // whose statuses carry their English error texts. Not while another
    // thread logs through this object.
    void setLogPath(const char* name, const char* ext, int32_t levelMask, const char* dir,
                    bool daily);

    // Asks the update server: 1 its target version is newer than curVer,
    // 0 not newer, -11 the answer could not be fetched (state Failed),
    // -2 it held no recognised line, -18 an https check answered with a
    // BaseURL or FileListURL that is not https. Remembers the offered and
    // the asked version for the release check of the list.
    int checkNewVersion(const std::string& checkUrl, int32_t curVer, const char* prd, int32_t chn,
                        const char* uid, int32_t& targetVersion, std::string& baseUrl,
                        std::string& packageDir, std::string& fileListUrl);

    // Appends the body of a successful (2xx) answer to out: 0, or 11 when
    // the transfer failed, the server answered with another status, the
    // body was larger than limit bytes (0: no limit) or the whole transfer
    // took longer than timeoutSeconds (0: none) (out is then left untouched).
    int download2stream(const std::string& url, std::ostream& out, size_t limit = 0,
                        long timeoutSeconds = 0);

    // Makes a version check or list fetch in flight end within about a
    // second, and every later one fail at once: for a front end that is
    // closing while such a fetch runs on another thread. Any thread.
    void stopChecks() { checksStopped = true; }

    // Loads a file list from an http(s) URL (a fetched copy is saved as
    // "file.lst" in downloadDir), appending its items with their download
    // URLs. With release keys the list is first checked like checkRelease,
    // against localDir's record. 0 loaded (maybe no items), 11 not fetched,
    // 4 not a list or a path that would leave the installation, 18 refused:
    // not an http(s) URL, plain http after an https check, or a release that
    // is not trusted (nothing appended then).
    int loadItemListFromURL(const std::string& url, std::vector<FileItem>& list);

    // The keys that sign releases. Empty (the default) accepts unsigned
    // lists, as a build without keys must.
    void setReleaseKeys(std::vector<ReleaseKey> keys);
    // Fetches the list at fileListUrl with its signature and the site's key
    // statement (baseUrl + "keys.txt") and decides whether the release may
    // be installed into installDir: signed by a trusted key, for the version
    // last offered, not older than the installed version or than the one
    // installDir's record accepted, not expired. An accepted release is
    // recorded there. 0 accepted (or no keys: nothing fetched), 11 not
    // fetched, 18 refused (the reason is logged).
    int checkRelease(const std::string& baseUrl, const std::string& fileListUrl,
                     const std::string& installDir);

    // Passes on, in input order, the items missing or differing under
    // folder (folder entries always); adds the size of every valid item to
    // counter. Files are hashed on several threads; results, log records and
    // the counter are those of a serial check. Returns 0.
    int checkLocalFiles(const std::string& folder, const std::vector<FileItem*>& input,
                        std::atomic<uint32_t>* counter, std::vector<FileItem*>& output);
    // The same, handing each item passed on to onOutput as soon as it is
    // decided, in input order (outputSize only for the trace).
    int checkLocalFilesEach(const std::string& folder, const std::vector<FileItem*>& input,
                            std::atomic<uint32_t>* counter, int outputSize,
                            const std::function<void(FileItem*)>& onOutput);

    // How many listed files (folders not counted) are missing or differ in
    // localDir, loading the list first when fileListUrl is set; minus the
    // load code when that fails.
    int checkLocalFiles();

    // --- the download task ---
    // Starts the task on a worker thread: 0 started, 5 a task still runs,
    // 1 no thread could be made (reported through the callback as a failure).
    int startDownload();
    // Asks the task to stop: the transfer in flight ends within about a
    // second, its bytes recorded for the next run to resume from, and no
    // further item starts. With wait, joins the worker. Returns 0.
    int stopDownload(bool wait);
    // The worker's body.
    int downloadThreadProc();
    // Loads the list when needed, checks the installation and the download
    // folder, then fetches what is missing item by item while *run stays
    // true. 0 finished or stopped, else the failing step's code.
    int executeDownload(std::atomic<bool>* run);
    // Percent of the task's bytes done (single-precision arithmetic), the
    // current file counted up to its listed size, never above 100.
    float getProgress() const;
    // What the task fetches rather than finds in place: the listed bytes of
    // the items queued for download so far (it grows while the check runs)
    // and how many of them have arrived, transfers in flight counted up to
    // their listed sizes.
    struct FetchCounts {
        uint64_t done = 0;
        uint64_t total = 0;
    };
    FetchCounts fetchCounts() const;

    // --- one item ---
    // Turns one item into a verified file (or folder) under folder: the
    // compressed form first, the plain one when the server has none, one
    // fresh restart when the remote file changed, then unpacked and checked.
    int download(const FileItem& item, const std::string& folder);
    // 0 the folder exists or was made, 7 something else is in the way,
    // 8 it could not be made.
    int createDir(const FileItem& item, const std::string& folder);
    // download() and up to n further attempts; counts the item's bytes as
    // done on success.
    int downloadWithRetry(const FileItem& item, const std::string& folder, int n);
    // Discards a partial transfer (its state record and file) so the next
    // task fetches it anew. Null: the current item and its ".gz" twin.
    // 0 discarded, 3 nothing to discard.
    int clearPartialDownload(const char* target);

    // The path of the item being (or last) downloaded.
    std::string currentFileName() const;

    // --- fields ---
    std::atomic<int32_t> state{Idle};
    std::atomic<int32_t> lastError{0};
    // The HTTP status of the last answer fetched whole (0: none came).
    std::atomic<long> lastHttpStatus{0};
    std::string localDir;
    std::string downloadDir;
    std::string baseUrl;
    std::string remoteDir;
    std::vector<FileItem> items;
    std::string fileListUrl;
    std::atomic<uint32_t> totalBytes{0};
    std::atomic<uint32_t> doneBytes{0};
    std::atomic<uint64_t> fetchTotalBytes{0};  // see fetchCounts
    std::atomic<uint64_t> fetchDoneBytes{0};
    std::string currentFile;  // written under currentFileMutex; read it with currentFileName()
    std::atomic<int64_t> currentFileBytes{0};
    std::atomic<int64_t> currentItemSize{0};  // listed size of the item being fetched
    // Transfers in flight at once. Six connections to one origin, as
    // browsers use: enough to hide a long round trip behind the others,
    // few enough for a single server and for CDNs' per-client limits.
    static constexpr int kTransferLanes = 6;
    // Each lane's bytes of its item in flight and that item's listed size.
    std::array<std::atomic<int64_t>, kTransferLanes> laneBytes{};
    std::array<std::atomic<int64_t>, kTransferLanes> laneItemSize{};
    std::atomic<int32_t> currentIndex{-1};
    std::atomic<bool> bRun{false};
    std::atomic<bool> bIdle{true};
    boost::mutex workerMutex;
    std::unique_ptr<boost::thread> worker;
    Logger* logger;
    std::unique_ptr<Logger> ownedLogger;
    std::string caPath;
    int32_t retryCount = 5;
    int32_t lowSpeedTime = 60;
    // Overall deadline of the version check, so that a trickling or silent
    // server never keeps the user from the application for long.
    long answerTimeout = 20;
    // The release check runs before any window can be closed: its list has
    // this overall deadline, its signature and key statement answerTimeout.
    long releaseListTimeout = 120;
    std::atomic<bool> checksStopped{false};  // see stopChecks
    std::atomic<ProgressCallback> progressCallback{nullptr};
    std::atomic<void*> progressUser{nullptr};
    CURL* curlHandle = nullptr;
    // The running task's flag: a transfer in flight ends soon after it
    // turns false (set while executeDownload runs).
    std::atomic<bool>* activeRun = nullptr;
    std::vector<ReleaseKey> releaseKeys;
    int32_t offeredVersion = -1;     // the last version answer's; -1 none yet
    std::string offeredVersionText;  // its list's display text, once checkRelease accepted it
    int32_t askedVersion = 0;        // the version that answer was asked for
    bool checkedOverHttps = false;   // the last version check was https

    // Items the last task found missing or outdated in localDir (copies,
    // kept after the list is emptied at the end of a finished task): what
    // must go from downloadDir into the installation.
    std::vector<FileItem> pendingInstall;

private:
    // The shared handle, created on first use and reset for a new request.
    CURL* freshHandle();
    // The handle of the serial transfers, made on first use (null when that fails).
    CURL* sharedHandle();
    // What one item's transfer runs on: a handle, the counter of the bytes
    // it got, and the flag that stops it.
    struct Transfer {
        CURL* handle;
        std::atomic<int64_t>* bytes;
        const std::atomic<bool>* keepRunning;
    };
    // download() with its transfer's resources given.
    int fetchItem(const FileItem& item, const std::string& folder, const Transfer& how);
    // download() and up to n further attempts on one of the task's lanes
    // (a handle and its share of the progress); counts the item as done on
    // success. Stops retrying once keepRunning turns false.
    int fetchWithRetry(const FileItem& item, int lane, CURL* handle,
                       const std::atomic<bool>* keepRunning, int n);
    // The checking and download steps of the task, overlapped: `check` runs
    // on this thread and hands each item to fetch to `enqueue` as soon as it
    // is known; up to kTransferLanes of them are fetched meanwhile. Then
    // `checked` runs, and the items are reported in list order. 0 all
    // fetched, the first failing item's code in list order, or -1 when run
    // turned false (stopped).
    int checkAndFetch(
        const std::function<void(const std::function<void(FileItem*)>& enqueue)>& check,
        const std::function<void(size_t count)>& checked, std::atomic<bool>* run);
    // GET of at most limit bytes (0: no limit) within timeoutSeconds (0: only
    // the low-speed rule): 0 with the body, 11 not fetched (also when the
    // body is larger), 15 another status than 2xx (in status; no body).
    int fetchBounded(const std::string& url, size_t limit, std::string& body, long& status,
                     long timeoutSeconds = 0);
    // The release check of a fetched list: 0, 11 or 18, as checkRelease.
    int verifyRelease(const std::string& baseUrl, const std::string& listUrl,
                      const std::string& list, const std::string& installDir);
    void notify(int32_t state, int32_t event, int32_t index, int32_t result);
    void setCurrentFile(const std::string& path);

    mutable boost::mutex currentFileMutex;
};

}  // namespace Vexa
