#include "console/console_progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "console/exit_status.h"
#include "session/install_session.h"
#include "transfer/installation_files.h"
#include "platform/files.h"
#include "startup/local_files.h"
#include "startup/startup_sequence.h"
#include "transfer/error_codes.h"

namespace Vexa::console {

namespace {

constexpr int kBarWidth = 24;

uint32_t steadyMilliseconds() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string humanBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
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
    if (request.runMode != kRunInstall)
        session.SetPackageInfo(request.baseUrl, request.packageDir, request.fileListUrl);
    return view.run(session);
}

int ConsoleProgressView::run(InstallSession& s) {
    session = &s;
    s.StartUpdate();
    while (!closed) {
        std::unique_lock<std::mutex> lock(mutex);
        posted.wait_for(lock, std::chrono::milliseconds(kRedrawInterval),
                        [&] { return posts > 0; });
        if (posts > 0) {
            --posts;
            lock.unlock();
            s.OnInstallProgress();
            continue;
        }
        lock.unlock();
        // The worker posts before it turns idle: an idle worker with nothing
        // queued has nothing more to say, and a window would wait for ever.
        if (s.updater().taskIdle()) {
            lock.lock();
            if (posts > 0) continue;
            lock.unlock();
            terminal.line("[vexa] the task ended without a result");
            closeWindow();
        }
    }
    s.shutdown();
    terminal.endBar();
    session = nullptr;
    return status.value_or(kExitFailure);
}

void ConsoleProgressView::setBarPosition(int position) {
    barPosition = position;
    barPending = true;
}

std::string versionLabel(const std::string& text, int32_t number) {
    return text.empty() ? std::to_string(number) : text;
}

void ConsoleProgressView::setStatusText(const std::string& text) {
    const bool withBar = barPending;
    barPending = false;
    if (withBar && text != SessionText::kFinished) {
        lastStatus.clear();  // a status after the download is news again
        showProgress();
        return;
    }
    if (text == lastStatus) return;
    lastStatus = text;
    if (text == SessionText::kFinished && terminal.drawsBar()) {
        terminal.drawBar(barText(100));
        terminal.endBar();
    } else if (text == SessionText::kFinished && session) {
        // The tenths' lines may have missed the end of a short download.
        terminal.line("[status] " + Terminal::fromGbk(text) + "  (" + byteCounts() + ")");
        return;
    }
    terminal.message("status", text);
}

int ConsoleProgressView::fetchPercent() {
    int percent = barPosition;
    if (session) {
        const Updater::FetchCounts counts = session->updater().fetchCounts();
        if (counts.total > 0) percent = int(counts.done * 100 / counts.total);
    }
    shownPercent = std::max(shownPercent, std::clamp(percent, 0, 100));
    return shownPercent;
}

void ConsoleProgressView::showProgress() {
    if (terminal.drawsBar()) {
        const uint32_t now = steadyMilliseconds();
        if (drawnOnce && now - lastDraw < kRedrawInterval) return;
        lastDraw = now;
        drawnOnce = true;
        terminal.drawBar(barText(fetchPercent()));
        return;
    }
    const int percent = fetchPercent();
    const int decile = percent / 10;
    if (decile <= lastDecile) return;
    lastDecile = decile;
    char status[128];
    (void)std::snprintf(status, sizeof status, SessionText::kDownloading, percent);
    if (!session) {
        terminal.line("[progress] " + Terminal::fromGbk(status));
        return;
    }
    const std::string file = session->updater().currentFileName();
    terminal.line("[progress] " + Terminal::fromGbk(status) + "  (" + byteCounts() +
                  (file.empty() ? "" : ", " + file) + ")");
}

std::string ConsoleProgressView::byteCounts() const {
    if (!session) return {};
    const Updater::FetchCounts counts = session->updater().fetchCounts();
    if (counts.total == 0) return "nothing to fetch";
    return humanBytes(counts.done) + " / " + humanBytes(counts.total) + " fetched";
}

std::string ConsoleProgressView::barText(int percent) const {
    const int clamped = std::clamp(percent, 0, 100);
    const int filled = clamped * kBarWidth / 100;
    char number[16];
    (void)std::snprintf(number, sizeof number, "%3d%%", percent);
    std::string text = "[" + std::string(size_t(filled), '#') +
                       std::string(size_t(kBarWidth - filled), '-') + "] " + number + "  " +
                       byteCounts();
    if (session && percent < 100) {
        const std::string file = session->updater().currentFileName();
        if (!file.empty()) text += "  " + file;
    }
    return text;
}

void ConsoleProgressView::sayFailedFile() {
    if (!session) return;
    const std::string file = session->failedFile();
    if (!file.empty()) terminal.line("[vexa] failed on " + file);
}

bool ConsoleProgressView::askOkCancel(const std::string& text) {
    terminal.endBar();
    sayFailedFile();
    terminal.message(Terminal::fromGbk(StartupText::kDirectCaption), text);
    lastStatus.clear();
    const int code = session ? session->lastEvent().result : kErrorUndefined;
    bool retry;
    if (terminal.canAsk()) {
        retry = terminal.askYesNo("Retry? [Y/n] (n ends the run): ", true);
    } else if (unattendedRetries < kUnattendedRetries) {
        ++unattendedRetries;
        terminal.line("[vexa] no terminal to ask: retrying (" + std::to_string(unattendedRetries) +
                      " of " + std::to_string(kUnattendedRetries) + ")");
        retry = true;
    } else {
        terminal.line("[vexa] no terminal to ask: giving up after " +
                      std::to_string(kUnattendedRetries) + " retries");
        retry = false;
    }
    if (!retry) status = exitStatusForError(code == 0 ? kErrorUndefined : code);
    return retry;
}

void ConsoleProgressView::showMessage(const std::string& text, Outcome outcome) {
    if (outcome.kind == Outcome::kEngineError && outcome.code != 0) sayFailedFile();
    terminal.message("notice", text);
    std::optional<int> s = exitStatusFor(outcome);
    // The first installation's own version check: "not newer than nothing"
    // means there is nothing to install.
    if (runMode == kRunInstall && outcome.kind == Outcome::kEngineError && outcome.code == 0)
        s = kExitNothingOffered;
    if (s) status = s;
}

void ConsoleProgressView::showAnimation(const std::string&) {}

void ConsoleProgressView::postProgress() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++posts;
    }
    posted.notify_one();
}

void ConsoleProgressView::reportInstalled(const std::string& folder, bool setupStarted) {
    const InstalledVersionInfo installed =
        readInstalledVersion(platform::appendPath(folder, kFileListName));
    terminal.line("[vexa] installed version " + versionLabel(installed.text, installed.version) +
                  " into " + folder +
                  (setupStarted ? "; setup program started" : "; the setup program did not start"));
}

void ConsoleProgressView::reportPatches(uint32_t files, uint64_t patchBytes, uint64_t fileBytes) {
    terminal.line("[vexa] " + std::to_string(files) + " changed file" + (files == 1 ? "" : "s") +
                  " rebuilt from patches: " + humanBytes(patchBytes) + " fetched for " +
                  humanBytes(fileBytes));
}

void ConsoleProgressView::reportRefusedFolder(const std::string& why) {
    terminal.line("[vexa] installation folder refused: " + why);
}

void ConsoleProgressView::closeWindow() {
    if (closed) return;
    closed = true;
    if (!status) status = session && session->finishHandled() ? kExitOk : kExitFailure;
}

}  // namespace Vexa::console
