#pragma once
// The progress window's terminal equivalent: runs an installation session
// (download, copy, setup start) and shows its progress as a bar on a
// terminal or as plain lines otherwise.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/terminal.h"
#include "session/progress_view.h"
#include "startup/run_context.h"

namespace Vexa {
class InstallSession;
}

namespace Vexa::console {

struct SessionRequest {
    RunMode runMode = kRunInstall;
    std::string installDir;
    std::string baseUrl, packageDir, fileListUrl;  // unused in first installations
    RunContext context;
    std::vector<std::string> createdFolders;  // see InstallSession::SetCreatedFolders
};

// Runs the session on the calling thread until it ends; returns the exit
// status of ExitStatus.
int runInstallSession(Terminal& terminal, const SessionRequest& request);

// A version as people know it: its display text, else its number.
std::string versionLabel(const std::string& text, int32_t number);

class ConsoleProgressView : public ProgressView {
public:
    // Retry questions answered without a terminal: this many yes, then no.
    static constexpr int kUnattendedRetries = 3;
    // The bar is redrawn at most this often.
    static constexpr uint32_t kRedrawInterval = 150;

    ConsoleProgressView(Terminal& terminal, RunMode runMode);

    // Starts the session, delivers its posted events on this thread until
    // it closes the view (or its task ends with nothing more to say), then
    // shuts it down. Returns the exit status.
    int run(InstallSession& session);

    void setStatusText(const std::string& text) override;
    void setBarPosition(int position) override;
    bool askOkCancel(const std::string& text) override;
    void showMessage(const std::string& text, Outcome outcome) override;
    void showAnimation(const std::string& path) override;
    void postProgress() override;  // any thread
    void closeWindow() override;
    void reportInstalled(const std::string& folder, bool setupStarted) override;
    void reportPatches(uint32_t files, uint64_t patchBytes, uint64_t fileBytes) override;
    void reportRefusedFolder(const std::string& why) override;

private:
    // A bar redrawn at most every kRedrawInterval, or a line per tenth.
    void showProgress();
    // A line for each tenth up to `tenth` not said yet, none skipped, each
    // with its counts: a tenth passed by a jump says its share of the total,
    // the one reached now the counts and the current file.
    void sayTenthsUpTo(int tenth);
    // Percent of what the task fetches (not of what it found in place);
    // never lower than shown before, as the check may still add items.
    int fetchPercent();
    std::string barText(int percent) const;
    std::string byteCounts() const;
    // "done / total" with `done` given.
    std::string byteCounts(uint64_t done, uint64_t total) const;
    // Names the file a failed task ended on.
    void sayFailedFile();

    Terminal& terminal;
    const RunMode runMode;
    InstallSession* session = nullptr;
    std::optional<int> status;
    bool closed = false;
    int barPosition = 0;
    int shownPercent = 0;
    bool barPending = false;  // setBarPosition came; its status text follows
    std::string lastStatus;
    int saidTenths = 0;  // 10 % lines said so far
    // The local check is said once per task run: the task checks the
    // installation and then the download folder, and on a resumed run
    // reports progress between the two.
    bool localCheckSaid = false;
    uint32_t lastDraw = 0;
    bool drawnOnce = false;
    int unattendedRetries = 0;

    std::mutex mutex;
    std::condition_variable posted;
    int posts = 0;
};

}  // namespace Vexa::console
