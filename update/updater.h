#pragma once
// The update engine's interface: paths of one installation, the file list
// of the target version, transfer settings, logger, progress callback and
// the download task. Its parts each do one job and live beside it: the
// bounded fetcher (bounded_fetch.h), the version protocol
// (version_check.h), the release judgement (release_verifier.h) and the
// task with its worker and lanes (download_task.h).
//
// Threads: the UI thread configures, checks versions, starts and stops the
// task and reads progress; the task's worker runs the task and is the only
// thread that calls the progress callback (its transfer lanes hand their
// events to it). Counters, state and flags read across threads are atomic,
// so the worker never waits for the UI thread. The UI thread must not call
// checkNewVersion, loadItemListFromURL, checkLocalFiles or setPath while a
// task runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "transfer/gzip_rebuild.h"
#include "update/accepted_release.h"
#include "update/bounded_fetch.h"
#include "update/release_signature.h"
#include "update/version_check.h"

namespace Vexa {

class SharedConnections;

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

// Called on the task's worker thread (or the thread of a serial download);
// must return quickly and never block.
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
    std::string sha256;  // from the release's signed index; empty without one
    // The patch from the installed version (patchUrl empty: none offered).
    std::string patchUrl;
    int64_t patchSize = 0;
    std::string patchSourceMd5;
    std::string patchTargetSha256;
    // A patch of a gzip file's decompressed contents (release_index.h).
    bool patchOfContents = false;
    int64_t patchSourceContentBytes = 0;
    int64_t patchTargetContentBytes = 0;
    GzipHeader patchGzip{};
    // The installed file's MD5 when the local check found it outdated.
    std::string installedMd5;
};

inline constexpr const char* kFolderDigest = "<DIR>";

// Transfer progress hook of serial downloads: reports (state, 2,
// currentIndex, 0) to the callback of the Updater passed as user.
void onTransferProgress(int kind, int value, void* user);

class DownloadTask;

class Updater {
public:
    Updater();
    // Stops a running task and waits for its worker, then releases the
    // handle, the thread and the owned logger.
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
    // 0 not newer, -11 the answer could not be fetched (state Failed), -15
    // the server refused (4xx/5xx), -2 it held no recognised line, -18 an
    // https check answered with a BaseURL or FileListURL that is not https.
    // Remembers the offered and the asked version for the release check.
    // The wait the last version check's refusal asked for (429 or 503 with
    // Retry-After, capped at a day), in seconds; -1 none.
    int64_t serverAskedToWait() const { return fetcher.lastRetryAfter(); }
    [[nodiscard]] int checkNewVersion(const std::string& checkUrl, int32_t curVer, const char* prd,
                                      int32_t chn, const char* uid, int32_t& targetVersion,
                                      std::string& baseUrl, std::string& packageDir,
                                      std::string& fileListUrl);

    // Appends the body of a successful (2xx) answer to out: 0, or 11 when
    // the transfer failed, the server answered with another status, the
    // body was larger than limit bytes (0: no limit) or the whole transfer
    // took longer than timeoutSeconds (0: none) (out is then left untouched).
    [[nodiscard]] int download2stream(const std::string& url, std::ostream& out, size_t limit = 0,
                                      long timeoutSeconds = 0);

    // Makes a version check or list fetch in flight end within about a
    // second, and every later one fail at once: for a front end that is
    // closing while such a fetch runs on another thread. Any thread.
    void stopChecks() { fetcher.stop(); }

    // Loads a file list from an http(s) URL (a fetched copy is saved as
    // "file.lst" in downloadDir), appending its items with their download
    // URLs. The list is judged as a release once per object: the release
    // accepted before (by checkRelease, an earlier load, or useRelease) is
    // used as it is when its URL is asked for, and a list fetched anew must
    // equal it byte for byte. 0 loaded (maybe no items), 11 not fetched, 3
    // its copy cannot be saved, 4 not a list or a path that would leave the
    // installation, 18 refused: not an http(s) URL, plain http after an
    // https check, another list than the accepted one, or a release that is
    // not trusted (nothing appended then).
    [[nodiscard]] int loadItemListFromURL(const std::string& url, std::vector<FileItem>& list);

    // The keys that sign releases. Empty (the default) accepts unsigned
    // lists, as a build without keys must.
    void setReleaseKeys(std::vector<ReleaseKey> keys);
    // Fetches the list at fileListUrl with its signature and the site's key
    // statement (baseUrl + "keys.txt") and decides whether the release may
    // be installed into installDir: signed by a trusted key, for the version
    // last offered, not older than the installed version or than the one
    // installDir's record accepted, not expired. An accepted release is
    // recorded there and kept (acceptedRelease). 0 accepted (a build
    // without keys accepts unchecked), 11 not fetched, 18 refused (the
    // reason is logged), 19 withheld from this installation by the
    // release's rollout (an update outside the share, or halted; logged).
    [[nodiscard]] int checkRelease(const std::string& baseUrl, const std::string& fileListUrl,
                                   const std::string& installDir);
    // The release this object accepted, null when none yet.
    AcceptedReleasePtr acceptedRelease() const { return accepted; }
    // Takes a release accepted elsewhere in this run (the start-up's check):
    // its list is used without fetching or judging it again.
    void useRelease(AcceptedReleasePtr release);
    // The connections this object's requests run on (null when the network
    // library could not make them). Another object of the same run, or a single
    // download, may share them: a run then makes one connection to its
    // server. Takes effect for the requests that start after it; not while
    // a task runs.
    std::shared_ptr<SharedConnections> sharedConnections() const;
    void shareConnections(std::shared_ptr<SharedConnections> shared);
    // The installed version a release must not be older than, when no
    // version check of this object asked for it.
    void setInstalledVersion(int32_t version) { askedVersion = version; }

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
    [[nodiscard]] int checkLocalFiles();

    // --- the download task ---
    // Starts the task on a worker thread: 0 started, 5 a task still runs,
    // 1 no thread could be made (reported through the callback as a failure).
    [[nodiscard]] int startDownload();
    // Asks the task to stop: the transfers in flight end within about a
    // second, their bytes recorded for the next run to resume from, and no
    // further item starts. With wait, joins the worker. Returns 0.
    int stopDownload(bool wait);
    // The worker's body.
    int downloadThreadProc();
    // Loads the list when needed, checks the installation and the download
    // folder, then fetches what is missing while *run stays true. 0
    // finished or stopped, else the failing step's code.
    [[nodiscard]] int executeDownload(std::atomic<bool>* run);
    // Percent of the task's bytes done (single-precision arithmetic), the
    // files in flight counted up to their listed sizes, never above 100.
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
    // Whether no task runs (a task's worker has ended or never started).
    bool taskIdle() const;
    // Waits for the running task's worker to end by itself (it is not asked
    // to stop). Not on the thread the callback posts to when the callback
    // waits for it.
    void waitForTask();
    // Items the last task found missing or outdated in localDir (kept after
    // the list is emptied at the end of a finished task): what must go from
    // downloadDir into the installation. Read only while no task runs.
    const std::vector<FileItem>& pendingInstall() const;

    // --- one item ---
    // Turns one item into a verified file (or folder) under folder: the
    // compressed form first, the plain one when the server has none, one
    // fresh restart when the remote file changed, then unpacked and checked.
    [[nodiscard]] int download(const FileItem& item, const std::string& folder);
    // 0 the folder exists or was made, 7 something else is in the way,
    // 8 it could not be made.
    [[nodiscard]] int createDir(const FileItem& item, const std::string& folder);
    // download() and up to n further attempts; counts the item's bytes as
    // done on success.
    [[nodiscard]] int downloadWithRetry(const FileItem& item, const std::string& folder, int n);
    // Discards a partial transfer (its state record and file) so the next
    // task fetches it anew. Null: the current item and its ".gz" twin.
    // 0 discarded, 3 nothing to discard.
    [[nodiscard]] int clearPartialDownload(const char* target);

    // The path of the item being (or last) downloaded.
    std::string currentFileName() const;

    // --- fields ---
    std::atomic<int32_t> state{Idle};
    std::atomic<int32_t> lastError{0};
    std::string localDir;
    std::string downloadDir;
    std::string baseUrl;
    std::string remoteDir;
    std::vector<FileItem> items;
    // The package's URL prefix on the release's own base, then on each of
    // its signed mirrors: a file that fails on one is fetched from the next.
    // Set with the list; read by the task's lanes.
    std::vector<std::string> packageBases;
    std::string fileListUrl;
    std::atomic<uint32_t> totalBytes{0};
    std::atomic<uint32_t> doneBytes{0};
    std::atomic<int64_t> currentFileBytes{0};  // the serial download's bytes so far
    std::atomic<int64_t> currentItemSize{0};   // and its item's listed size
    std::atomic<int32_t> currentIndex{-1};
    // Files of this run rebuilt from patches, the patch bytes that came for
    // them, and the files' own sizes.
    std::atomic<uint32_t> patchedFiles{0};
    std::atomic<uint64_t> patchBytes{0};
    std::atomic<uint64_t> patchedFileBytes{0};
    Logger* logger;
    std::unique_ptr<Logger> ownedLogger;
    std::string caPath;
    int32_t retryCount = 5;
    // The longest a file's retry waits for a server that asked for patience
    // (429 or 503 with Retry-After), in seconds; a stop ends the wait. A
    // longer wait asked ends the task (see maxServerWait).
    int32_t maxRetryPause = 60;
    // How long a task waits in all, from the first such answer, for servers
    // that asked for patience; a wait asked beyond this (or beyond
    // maxRetryPause) ends the task at once with 15, and serverBusyUntil
    // says when the server may be asked again. In seconds.
    int32_t maxServerWait = 120;
    // Seconds since 1970 before which the server that refused the last
    // task's file asked not to be asked again (capped at a day); 0 when
    // the task did not give up on a busy server.
    int64_t serverBusyUntil() const;
    int32_t lowSpeedTime = 60;
    // Overall deadline of the version check, so that a trickling or silent
    // server never keeps the user from the application for long.
    long answerTimeout = 20;
    // The release check runs before any window can be closed: its list has
    // this overall deadline, its signature and key statement answerTimeout.
    long releaseListTimeout = 120;
    std::atomic<ProgressCallback> progressCallback{nullptr};
    std::atomic<void*> progressUser{nullptr};

private:
    friend class DownloadTask;
    friend class ItemFetch;
    friend void onTransferProgress(int, int, void*);

    // What one item's transfer runs on: a handle, the counter of the bytes
    // it got, the flag that stops it, the logger its records go to, and the
    // hook told of every chunk.
    struct Transfer {
        platform::HttpRequest* handle;  // none: the transfer makes its own
        std::atomic<int64_t>* bytes;
        const std::atomic<bool>* keepRunning;
        Logger* log;
        void (*hook)(int, int, void*);
        void* hookUser;
        SharedConnections* connections = nullptr;  // none: its own connection
        bool tryPatch = false;                     // a patch offered for the item may be used
        int64_t* retryAfter = nullptr;             // receives what a 429 or 503 asked to wait
        size_t base = 0;                           // index into packageBases
        // Set when the patch was never asked for because the base failed:
        // the next base may still offer it.
        bool* patchUnasked = nullptr;
        // Set when the base gave no answer at all (no connection, no TLS,
        // nothing to the request): the base counts as dead for the task.
        bool* unanswered = nullptr;
    };
    // How many bases the item can be fetched from, and its (or its
    // patch's) URL on one of them.
    size_t baseCount(const FileItem& item) const;
    std::string urlOnBase(const std::string& url, size_t base) const;
    // Applying a patch holds the new file's bytes and the decoder's own
    // (kPatchDecoderBytes): over all lanes at most kBudget bytes at once (one
    // larger file alone), so memory stays bounded.
    class PatchMemory {
    public:
        static constexpr int64_t kBudget = int64_t(64) << 20;
        class Hold {
        public:
            Hold(PatchMemory& memory, int64_t bytes);
            ~Hold();
            Hold(const Hold&) = delete;
            Hold& operator=(const Hold&) = delete;

        private:
            PatchMemory& memory;
            int64_t bytes;
        };

    private:
        std::mutex mutex;
        std::condition_variable freed;
        int64_t inUse = 0;
    };
    int fetchItem(const FileItem& item, const std::string& folder, const Transfer& how);
    int createDirLogged(const FileItem& item, const std::string& folder, Logger* log);
    // Fetches the list (or takes the accepted one) and judges it once: 0,
    // 11, 18 as loadItemListFromURL, with the list's bytes in list.
    int obtainList(const std::string& url, const std::string& siteBase,
                   const std::string& installDir, std::string& list);
    void notify(int32_t state, int32_t event, int32_t index, int32_t result);
    void setCurrentFile(const std::string& path);
    bool checkedOverHttps() const;

    PatchMemory patchMemory;
    // One set of connections for the whole run: the files reuse the one the
    // version answer and the list came over (no second handshake).
    std::shared_ptr<SharedConnections> connections;
    BoundedFetcher fetcher;
    std::unique_ptr<DownloadTask> task;
    std::vector<ReleaseKey> releaseKeys;
    AcceptedReleasePtr accepted;   // the release judged in this run
    int32_t offeredVersion = -1;   // the last version answer's; -1 none yet
    int32_t askedVersion = 0;      // the version that answer was asked for
    bool answerOverHttps = false;  // the last version check was https
    mutable std::mutex currentFileMutex;
    std::string currentFile;  // under currentFileMutex
};

}  // namespace Vexa
