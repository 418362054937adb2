#pragma once
// The work behind the progress window, free of any toolkit: start the
// download task, turn its events into texts, bar positions and retry
// questions, and when it has finished copy the new files into the
// installation and start the package's setup program.
//
// Threads: everything runs on the front end's thread except
// InstallProgressCallback, which runs on the update worker and only stores
// the event and asks the view to post it, and a first installation's
// version check and animation download when started in the background.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/files.h"
#include <thread>
#include <vector>

#include "session/progress_view.h"
#include "startup/run_context.h"
#include "update/updater.h"

namespace Vexa {

class InstallSession {
public:
    // Milliseconds of a steady clock (wrapping); tests pass their own.
    using Clock = std::function<uint32_t()>;

    // The context says where to ask for the version (first installations)
    // and what "needInfo.lst" holds.
    InstallSession(ProgressView& view, RunMode mode, RunContext context, Clock clock = {});
    ~InstallSession();
    InstallSession(const InstallSession&) = delete;
    InstallSession& operator=(const InstallSession&) = delete;

    void SetInstallDir(const std::string& folder);
    // The folders the front end made for this installation (outermost
    // first): removed, when empty, if it ends before anything was fetched.
    void SetCreatedFolders(std::vector<std::string> folders);
    void SetPackageInfo(const std::string& baseUrl, const std::string& remoteDir,
                        const std::string& fileListUrl);

    // Begins the work; first installations first ask the server for the
    // version and fetch the animation, which can take a minute on a bad
    // link. Blocking does that on the caller's thread; Background on a
    // thread of its own, and the rest follows in OnInstallProgress after a
    // postProgress, so that a window keeps painting and answering. Returns
    // whether the window is still open: false when a failure closed it.
    enum class StartStyle { Blocking, Background };
    bool StartUpdate(StartStyle style = StartStyle::Blocking);

    // The handler of a posted progress event; reads the latest event.
    void OnInstallProgress();

    // The progress callback registered with the Updater (worker thread).
    static void InstallProgressCallback(int32_t state, int32_t kind, int32_t index, int32_t result,
                                        void* user);

    // Stops the task and waits for its worker (the current item ends
    // first); called by the front end when it closes.
    void shutdown();

    // Asks the task (or the version check before it) to stop without
    // waiting: a front end that must stay responsive polls taskRunning()
    // and shuts down once it is false. Events that arrive after the request
    // are ignored.
    void requestStop();
    bool taskRunning() const;

    // Derived paths.
    std::string downloadFolder() const;
    std::string needInfoPath() const;
    std::string animationPath() const;
    std::string copyDestination() const;
    // Where this run writes into the installation: the checked folder through
    // its held handle once it is pinned, so that a folder swapped in at the
    // path receives nothing; the path itself before.
    std::string workFolder() const;
    std::string setupProgram() const;

    // What a reported failure leads to: a silent restart (code 13, at most
    // three times in a row) or the retry question. Counts the silent ones.
    enum class FailureAction { RetrySilently, Ask };
    FailureAction nextFailureAction(int32_t code);

    struct Event {
        int32_t state = 0, kind = 0, index = 0, result = 0;
    };
    Event lastEvent() const;

    // The file the last failure concerned, empty when none is known: the
    // item a failed task ended on ("file.lst" when the list failed), or the
    // first file that could not be copied into the installation.
    std::string failedFile() const;

    RunMode runMode() const { return m_runMode; }
    const std::string& installDir() const { return m_installDir; }
    const std::string& baseUrl() const { return m_baseUrl; }
    const std::string& remoteDir() const { return m_remoteDir; }
    const std::string& fileListUrl() const { return m_fileListUrl; }
    // Whether the finished task's copy and setup start have been handled.
    bool finishHandled() const { return m_finishHandled; }
    Updater& updater() { return m_updater; }
    const Updater& updater() const { return m_updater; }

private:
    // What a first installation learnt before its task: the version check's
    // result and the animation download's code.
    struct Offer {
        int check = 0;
        int picture = 0;
    };
    Offer fetchOffer();                    // any thread
    bool startAfterOffer(const Offer& o);  // front end's thread
    bool beginTask();
    void startTask();
    void handleFailure(int32_t code);
    void startInstalledApplication(int32_t failure);
    void restartTask();
    void FinishInstall();
    void noteLoginSource();
    // Holds the installation folder open and judges it: empty when it may
    // be used, otherwise the folder that failed and why (English).
    std::string checkFolder();
    // Logs why the installation folder is refused and tells the user.
    void refuseFolder(const std::string& why);
    void abandonFolder();
    [[nodiscard]] bool copyInstallation();
    // After a copy that succeeded: the download folder is emptied (an
    // interrupted or failed run keeps what it holds for its resume).
    void emptyDownloadFolder();

    ProgressView& view;
    const RunMode m_runMode;
    const RunContext context;
    const Clock clock;
    std::string m_baseUrl;
    std::string m_remoteDir;
    std::string m_fileListUrl;
    std::string m_installDir;
    Updater m_updater;
    bool m_finishHandled = false;
    mutable std::mutex eventMutex;
    Event event;
    std::atomic<uint32_t> m_lastPostTime{0};
    bool questionOpen = false;
    bool stopRequested = false;
    uint64_t taskRun = 0;                // which start of the task is running
    uint64_t failureHandledRun = ~0ull;  // the run whose failure was handled
    int silentRetries = 0;               // code-13 retries in a row
    int lockHandle = -1;
    // The installation folder as checked: the copy renames within it and
    // the setup program starts from it only while the path still leads there.
    platform::FolderPin checkedFolder;
    // The download folder inside it, held from when the task begins.
    platform::FolderPin downloadPin;
    bool folderReplaced = false;
    std::vector<std::string> createdFolders;
    std::string failedCopy;  // the first file the finishing copy could not put in place
    // The background version check: its thread (joined once its offer is
    // handled), whether it still runs, the flag that stops its transfers,
    // and what it found (written before offerRunning turns false).
    std::thread offerThread;
    std::atomic<bool> offerRunning{false};
    std::atomic<bool> keepFetching{true};
    Offer offer;
};

namespace SessionText {
extern const char* const kPathInvalid;
extern const char* const kChecking;
extern const char* const kLocalCheck;
extern const char* const kDownloading;  // printf format with the percent
extern const char* const kFinished;
extern const char* const kNetworkQuestion;
extern const char* const kFileRetryQuestion;
extern const char* const kAlreadyRunning;
extern const char* const kFolderUnsafe;
extern const char* const kStopping;      // the user quit; the task is ending
extern const char* const kAskingServer;  // the version check and animation download
extern const char* const kServerBusy;    // printf format with the local time "YYYY-MM-DD HH:MM"
}  // namespace SessionText

}  // namespace Vexa
