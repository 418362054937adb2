#include "console/console_environment.h"

#include <cctype>
#include <cstdio>

#include "console/console_progress.h"
#include "console/exit_status.h"
#include "platform/pager.h"
#include "session/install_session.h"
#include "session/installer_rules.h"
#include "startup/product.h"
#include "startup/root_certificate.h"
#include "startup/startup_sequence.h"
#include "transfer/error_codes.h"

namespace Vexa::console {

namespace {

// "AB:CD:..." as `openssl x509 -fingerprint -sha1` prints it, so that the
// two can be compared at a glance.
std::string colonPairs(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) out += ':';
        out += hex.substr(i, 2);
    }
    return out;
}

// The session a window request starts (nothing was created for it).
SessionRequest sessionFor(const WindowRequest& r) {
    return SessionRequest{r.runMode,     r.folder,  r.baseUrl, r.packageDir,
                          r.fileListUrl, r.context, {}};
}

}  // namespace

ConsoleEnvironment::ConsoleEnvironment(Terminal& t, const ConsoleOptions& o)
    : terminal(t), options(o) {}

int ConsoleEnvironment::exitStatus() const {
    return status.value_or(kExitFailure);
}

void ConsoleEnvironment::noteStatus(Outcome outcome) {
    if (std::optional<int> s = exitStatusFor(outcome)) status = s;
}

void ConsoleEnvironment::frameworkMessage(const std::string& text, Outcome outcome) {
    terminal.message("notice", text, outcome);
    noteStatus(outcome);
}

void ConsoleEnvironment::directMessage(const std::string& text, Outcome outcome) {
    noteStatus(outcome);
    // The window's notice tells the user to click its button; the terminal
    // says what happens here instead.
    if (text == rootCertificateNotice()) {
        const bool asked = normalizeThumbprint(options.trustRoot).empty() && terminal.canAsk();
        terminal.line("[" + terminal.say(Say::kCaption) + "] " +
                      certificateNotice(terminal.language(), asked));
        return;
    }
    terminal.prompt(text, outcome);
}

bool ConsoleEnvironment::confirmAdd(const std::string& subject, const std::string& thumbprint) {
    terminal.line(terminal.say(Say::kCertificateSubject, {subject}));
    terminal.line(terminal.say(Say::kCertificateThumbprint, {colonPairs(thumbprint)}));
    // A thumbprint given in advance decides, at a terminal too: scripts
    // that pass one get the same answer everywhere.
    if (!normalizeThumbprint(options.trustRoot).empty()) {
        if (thumbprintMatches(options.trustRoot, thumbprint)) {
            terminal.line(terminal.say(Say::kThumbprintMatches));
            return true;
        }
        terminal.line(terminal.say(Say::kThumbprintDiffers, {options.trustRoot}));
        return false;
    }
    // As the window: yes by default, and a refusal asked once more, saying
    // what it costs, so that a wrong key does not end the run for good.
    if (terminal.canAsk()) {
        if (terminal.askYesNo(terminal.say(Say::kAskAddCertificate), true)) return true;
        terminal.line(terminal.say(Say::kCertificateAskAgain));
        return terminal.askYesNo(terminal.say(Say::kAskAddCertificate), true);
    }
    terminal.line(terminal.say(Say::kCertificateNoTerminal, {thumbprint}));
    return false;
}

int ConsoleEnvironment::checkNewVersion(const std::string& url, int32_t curVer, const char* prd,
                                        int32_t chn, const char* uid, int32_t& targetVersion,
                                        std::string& baseUrl, std::string& packageDir,
                                        std::string& fileListUrl) {
    const int result = SystemStartupEnvironment::checkNewVersion(
        url, curVer, prd, chn, uid, targetVersion, baseUrl, packageDir, fileListUrl);
    offeredVersion = targetVersion;
    serverUnreachable = result == -kErrorNetwork || result == -kErrorNetworkUnavailable;
    return result;
}

bool ConsoleEnvironment::launchApplication(const std::string& folder) {
    // Said before the start, so that a user who expected an update knows
    // why none came.
    if (serverUnreachable) terminal.line(terminal.say(Say::kServerUnreachable));
    const bool started = SystemStartupEnvironment::launchApplication(folder);
    if (started) {
        terminal.line(
            terminal.say(Say::kStarted, {folder + kMainAppFileName + " " + kStartArgument}));
        // A refused release or installation folder stays the run's outcome:
        // the start is its fallback.
        if (status != kExitReleaseRefused && status != kExitFolderFailed) status = kExitOk;
    }
    return started;
}

void ConsoleEnvironment::reportRefusedFolder(const std::string& why) {
    terminal.line(terminal.say(Say::kFolderRefused, {why}));
}

void ConsoleEnvironment::runWindow(const WindowRequest& request) {
    switch (request.window) {
        case WindowKind::Installer:
            runInstaller(request.context);
            return;
        case WindowKind::UpgradeNotes:
            runUpgradeNotes(request);
            return;
        case WindowKind::Progress:
            status = runInstallSession(terminal, sessionFor(request));
            return;
    }
}

namespace {
// The agreement through the user's pager; false when it was not shown.
bool pageAgreement(const Terminal& terminal) {
    if (!terminal.pagesText()) return false;
    const std::string pager = platform::pagerCommand();
    return !pager.empty() && platform::runPager(pager, Terminal::fromGbk(agreementText()) + "\n");
}
}  // namespace

void showAgreement(const Terminal& terminal) {
    if (pageAgreement(terminal)) return;
    Terminal::toOutput(Terminal::fromGbk(agreementText()) + "\n");
    (void)std::fflush(stdout);
}

bool ConsoleEnvironment::agreementAccepted() {
    // Alone, --show-agreement ends the run before the start-up (console_main).
    if (options.showAgreement) showAgreement(terminal);
    if (options.acceptAgreement) return true;
    if (!terminal.canAsk()) return false;
    for (;;) {
        const std::optional<std::string> answer =
            terminal.askLine(terminal.say(Say::kAskAgreement));
        if (!answer) return false;
        std::string a;
        for (char c : *answer)
            if (!std::isspace(static_cast<unsigned char>(c)))
                a += char(std::tolower(static_cast<unsigned char>(c)));
        if (a == "y" || a == "yes") return true;
        if (a == "s") {
            if (!pageAgreement(terminal)) terminal.line(Terminal::fromGbk(agreementText()));
            continue;
        }
        return false;
    }
}

void ConsoleEnvironment::runInstaller(const RunContext& context) {
    if (!agreementAccepted()) {
        terminal.line(terminal.say(Say::kAgreementDeclined));
        status = kExitAgreementDeclined;
        return;
    }
    const std::string defaultFolder = offeredInstallFolder();
    for (;;) {
        // The folder as text typed into the installer's field: the window
        // appends the suffix, and so does this.
        std::string folder = options.folder.value_or(defaultFolder);
        const bool typed = !options.folder && terminal.canAsk();
        if (typed) {
            const std::optional<std::string> answer =
                terminal.askLine(terminal.say(Say::kAskFolder, {defaultFolder}));
            if (!answer) {
                status = kExitFailure;
                return;
            }
            if (!answer->empty()) folder = *answer;
        }
        const std::string installDir = installDirForFolder(folder);
        std::vector<std::string> created;
        if (!prepareInstallFolder(installDir, &created)) {
            frameworkMessage(InstallerText::kCreateFailed, {Outcome::kFolderFailed});
            if (typed) continue;  // the window stays: another folder may be chosen
            return;
        }
        terminal.line(terminal.say(Say::kInstallingInto, {installDir}));
        status = runInstallSession(
            terminal, SessionRequest{kRunInstall, installDir, {}, {}, {}, context, created});
        return;
    }
}

void ConsoleEnvironment::runUpgradeNotes(const WindowRequest& request) {
    // The accepted list's text; the number where the list names none.
    const AcceptedReleasePtr& release = request.context.release;
    const std::string offered =
        versionLabel(release ? release->versionText : std::string(), offeredVersion);
    const RunContext& installed = request.context;
    // A takeover has not read the installed version.
    const bool installedKnown =
        !installed.installedVersionText.empty() || installed.installedVersion != 0;
    terminal.line(installedKnown ? terminal.say(Say::kVersionAvailableOver,
                                                {offered,
                                                 versionLabel(installed.installedVersionText,
                                                              installed.installedVersion),
                                                 request.folder})
                                 : terminal.say(Say::kVersionAvailable, {offered, request.folder}));
    // Declining is the update role's choice: a takeover has already put the
    // main application's file aside.
    if (request.runMode == kRunUpdate) {
        std::optional<Say> declined;
        if (options.noUpgrade)
            declined = Say::kUpgradeDeclinedByOption;
        else if (!options.yes && terminal.canAsk() &&
                 !terminal.askYesNo(terminal.say(Say::kAskUpgrade, {offered}), true))
            declined = Say::kUpgradeDeclined;
        if (declined) {
            terminal.line(terminal.say(*declined));
            if (!launchApplication(request.folder))
                frameworkMessage(StartupText::kLaunchFailed, {Outcome::kStartFailed});
            return;
        }
    }
    terminal.line(terminal.say(Say::kUpgrading));
    status = runInstallSession(terminal, sessionFor(request));
}

}  // namespace Vexa::console
