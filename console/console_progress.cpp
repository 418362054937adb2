/*
 * Runs an install session on the terminal in place of the progress window. runInstallSession
 * builds a ConsoleProgressView and an InstallSession around it, and run() starts the update and
 * then loops on this thread: each postProgress from the worker bumps a counter under the mutex,
 * and each such post is answered by one OnInstallProgress call. The session calls back into
 * setBarPosition, setStatusText, askOkCancel and showMessage. Progress appears either as a redrawn
 * bar or, where no bar is drawn, as one line per tenth. The optional status collects the exit
 * status, and closeWindow ends the loop.
 */
#include "console/console_progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "console/exit_status.h"
#include "session/install_session.h"
#include "transfer/installation_files.h"
#include "platform/files.h"
#include "startup/local_files.h"
#include "console/console_texts.h"
#include "transfer/error_codes.h"

namespace Vexa::console {

namespace {

// At 50 % the bar holds 12 '#' and 12 '-'.
constexpr int kBarWidth = 24;

uint32_t steadyMilliseconds() {
    using namespace std::chrono;
    // Cut to 32 bits; the unsigned difference in showProgress stays right across a wrap as long as
    // two draws lie less than 2^32 ms apart.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string humanBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
    // For example, 1536 bytes give "1.5 KiB". GiB is the largest unit, so 5 TiB prints as "5120.0
    // GiB".
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = double(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

}  // namespace

ConsoleProgressView::ConsoleProgressView(Terminal& t, RunMode mode) : terminal(t), runMode(mode) {}

int runInstallSession(Terminal& terminal, const SessionRequest& request) {
    ConsoleProgressView view(terminal, request.runMode);
    InstallSession session(view, request.runMode, request.context);
    session.SetInstallDir(request.installDir);
    session.SetCreatedFolders(request.createdFolders);
    // A first installation gets no package details here; the other modes take them from the
    // request.
    if (request.runMode != kRunInstall)
        session.SetPackageInfo(request.baseUrl, request.packageDir, request.fileListUrl);
    return view.run(session);
}

int ConsoleProgressView::run(InstallSession& s) {
    session = &s;
    s.StartUpdate();
    // closed is set only by closeWindow, which the session reaches through OnInstallProgress or
    // which this loop calls itself.
    while (!closed) {
        std::unique_lock<std::mutex> lock(mutex);
        // This wakes on a post or after kRedrawInterval, so the idle test below still runs when
        // the worker has gone quiet.
        posted.wait_for(lock, std::chrono::milliseconds(kRedrawInterval),
                        [&] { return posts > 0; });
        if (posts > 0) {
            --posts;
            // The lock is released before the session runs, so a worker posting meanwhile is not
            // blocked.
            lock.unlock();
            s.OnInstallProgress();
            continue;
        }
        lock.unlock();
        // The worker posts before it turns idle: an idle worker with nothing
        // queued has nothing more to say, and a window would wait for ever.
        if (s.updater().taskIdle()) {
            // A post may have arrived between the idle test and here; it is handled before the run
            // is ended.
            lock.lock();
            if (posts > 0) continue;
            lock.unlock();
            terminal.line(terminal.say(Say::kTaskEndedWithoutResult));
            closeWindow();
        }
    }
    s.shutdown();
    terminal.endBar();
    session = nullptr;
    // A loop that ended without any status reports failure.
    return status.value_or(kExitFailure);
}

void ConsoleProgressView::setBarPosition(int position) {
    // The flag makes the next status text redraw the progress instead of being printed.
    barPosition = position;
    barPending = true;
}

std::string versionLabel(const std::string& text, int32_t number) {
    // For example, ("", 42) gives "42", and ("2.1", 42) gives "2.1".
    return text.empty() ? std::to_string(number) : text;
}

void ConsoleProgressView::setStatusText(const std::string& text) {
    const bool withBar = barPending;
    barPending = false;
    // After a bar position, any status other than finished only refreshes the progress.
    if (withBar && text != SessionText::kFinished) {
        lastStatus.clear();  // a status after the download is news again
        showProgress();
        return;
    }
    if (text == lastStatus) return;
    // The local check is announced once, until askOkCancel clears the flag for a retry.
    if (text == SessionText::kLocalCheck) {
        if (localCheckSaid) return;
        localCheckSaid = true;
    }
    lastStatus = text;
    // A drawn bar is completed at 100 % and closed, with no status line.
    if (text == SessionText::kFinished && terminal.drawsBar()) {
        terminal.drawBar(barText(100));
        terminal.endBar();
    } else if (text == SessionText::kFinished) {
        // The last tenth is this line's: the ones before it are said first,
        // however short the download was (when there was one).
        if (!session || session->updater().fetchCounts().total > 0) sayTenthsUpTo(9);
        if (session) {
            terminal.line("[status] " + programText(terminal.language(), text, {}) + "  (" +
                          byteCounts() + ")");
            return;
        }
    }
    terminal.message("status", text, {});
}

int ConsoleProgressView::fetchPercent() {
    int percent = barPosition;
    if (session) {
        const Updater::FetchCounts counts = session->updater().fetchCounts();
        // A byte count overrides the bar position; for example, 3 MiB of 8 give 37.
        if (counts.total > 0) percent = int(counts.done * 100 / counts.total);
    }
    // The shown value never moves backwards, so a smaller later count still shows the highest
    // percent reached.
    shownPercent = std::max(shownPercent, std::clamp(percent, 0, 100));
    return shownPercent;
}

void ConsoleProgressView::showProgress() {
    if (terminal.drawsBar()) {
        const uint32_t now = steadyMilliseconds();
        // The first draw always happens; later draws are at most one per kRedrawInterval.
        if (drawnOnce && now - lastDraw < kRedrawInterval) return;
        lastDraw = now;
        drawnOnce = true;
        terminal.drawBar(barText(fetchPercent()));
        return;
    }
    // 100 % is the finished status's, said once the download is complete.
    sayTenthsUpTo(std::min(fetchPercent() / 10, 9));
}

void ConsoleProgressView::sayTenthsUpTo(int tenth) {
    const Updater::FetchCounts counts =
        session ? session->updater().fetchCounts() : Updater::FetchCounts{};
    // The tenth the bytes have reached; a line below it was passed on the way.
    const int reached = counts.total > 0 ? int(counts.done * 10 / counts.total) : tenth;
    for (int t = saidTenths + 1; t <= tenth; ++t) {
        std::string text = "[progress] " + downloadingText(terminal.language(), t * 10);
        if (session) {
            if (t < reached) {
                text += "  (" + byteCounts(counts.total * uint64_t(t) / 10, counts.total) + ")";
            } else {
                const std::string file = session->updater().currentFileName();
                text += "  (" + byteCounts() + (file.empty() ? "" : ", " + file) + ")";
            }
        }
        terminal.line(text);
    }
    // Raising saidTenths keeps each tenth from being printed more than once.
    saidTenths = std::max(saidTenths, tenth);
}

std::string ConsoleProgressView::byteCounts() const {
    if (!session) return {};
    const Updater::FetchCounts counts = session->updater().fetchCounts();
    return byteCounts(counts.done, counts.total);
}

std::string ConsoleProgressView::byteCounts(uint64_t done, uint64_t total) const {
    if (total == 0) return terminal.say(Say::kNothingToFetch);
    return terminal.say(Say::kFetchedCounts, {humanBytes(done), humanBytes(total)});
}

std::string ConsoleProgressView::barText(int percent) const {
    const int clamped = std::clamp(percent, 0, 100);
    const int filled = clamped * kBarWidth / 100;
    char number[16];
    (void)std::snprintf(number, sizeof number, "%3d%%", percent);
    std::string text = "[" + std::string(size_t(filled), '#') +
                       std::string(size_t(kBarWidth - filled), '-') + "] " + number + "  " +
                       byteCounts();
    // At 100 % the file name is left out.
    if (session && percent < 100) {
        const std::string file = session->updater().currentFileName();
        if (!file.empty()) text += "  " + file;
    }
    return text;
}

void ConsoleProgressView::sayFailedFile() {
    if (!session) return;
    const std::string file = session->failedFile();
    if (!file.empty()) terminal.line(terminal.say(Say::kFailedOn, {file}));
}

bool ConsoleProgressView::askOkCancel(const std::string&) {
    // The session's question is the window's (the English reason, a button
    // to choose); the terminal names the file and the reason in the run's
    // language and says what the answers do.
    terminal.endBar();
    lastStatus.clear();
    localCheckSaid = false;  // a retry checks again
    // A result of 0 counts as undefined, both for the reason and for the exit status.
    const int code = session ? session->lastEvent().result : kErrorUndefined;
    const std::string file = session ? session->failedFile() : std::string();
    const std::string reason = errorText(code == 0 ? kErrorUndefined : code,
                                         terminal.language() == Language::Chinese ? 1 : 0);
    // The number is shown without its sign; for example, -7 prints as 7.
    const std::string number = std::to_string(code < 0 ? -code : code);
    terminal.line(
        "[" + terminal.say(Say::kCaption) + "] " +
        (file.empty() ? terminal.say(Say::kDownloadFailed, {Terminal::fromGbk(reason), number})
                      : terminal.say(Say::kFileFailed, {file, Terminal::fromGbk(reason), number})));
    bool retry;
    if (terminal.canAsk()) {
        const Say no = runMode == kRunUpdate ? Say::kRetryNoStartsInstalled : Say::kRetryNoEndsRun;
        retry = terminal.askYesNo(
            terminal.say(Say::kAskRetry, {file.empty() ? terminal.say(Say::kRemainingFiles) : file,
                                          terminal.say(no)}),
            true);
    } else if (unattendedRetries < kUnattendedRetries) {
        ++unattendedRetries;
        terminal.line(terminal.say(Say::kRetryingUnattended, {std::to_string(unattendedRetries),
                                                              std::to_string(kUnattendedRetries)}));
        retry = true;
    } else {
        terminal.line(terminal.say(Say::kGivingUp, {std::to_string(kUnattendedRetries)}));
        retry = false;
    }
    // A status is set only when the user or the limit declines to retry.
    if (!retry) status = exitStatusForError(code == 0 ? kErrorUndefined : code);
    return retry;
}

void ConsoleProgressView::showMessage(const std::string& text, Outcome outcome) {
    // An engine error with a code names the failed file before the notice.
    if (outcome.kind == Outcome::kEngineError && outcome.code != 0) sayFailedFile();
    terminal.message("notice", text, outcome);
    std::optional<int> s = exitStatusFor(outcome);
    // The first installation's own version check: "not newer than nothing"
    // means there is nothing to install.
    if (runMode == kRunInstall && outcome.kind == Outcome::kEngineError && outcome.code == 0)
        s = kExitNothingOffered;
    // An outcome that maps to no status keeps the earlier one.
    if (s) status = s;
}

// A terminal shows no animation.
void ConsoleProgressView::showAnimation(const std::string&) {}

void ConsoleProgressView::postProgress() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++posts;
    }
    // The notification is sent after the lock is released, so the woken loop can take the lock at
    // once.
    posted.notify_one();
}

void ConsoleProgressView::reportInstalled(const std::string& folder, bool setupStarted) {
    const InstalledVersionInfo installed =
        readInstalledVersion(platform::appendPath(folder, kFileListName));
    terminal.line(terminal.say(setupStarted ? Say::kInstalled : Say::kInstalledSetupFailed,
                               {versionLabel(installed.text, installed.version), folder}));
}

void ConsoleProgressView::reportPatches(uint32_t files, uint64_t patchBytes, uint64_t fileBytes) {
    terminal.line(
        terminal.say(files == 1 ? Say::kPatchedOne : Say::kPatchedMany,
                     {std::to_string(files), humanBytes(patchBytes), humanBytes(fileBytes)}));
}

void ConsoleProgressView::reportRefusedFolder(const std::string& why) {
    terminal.line(terminal.say(Say::kFolderRefused, {why}));
}

void ConsoleProgressView::closeWindow() {
    if (closed) return;
    closed = true;
    // A second call does nothing. A status already set stays; otherwise the run counts as OK only
    // when the session handled its finish.
    if (!status) status = session && session->finishHandled() ? kExitOk : kExitFailure;
}

}  // namespace Vexa::console
