#include "console/console_environment.h"

#include <cctype>
#include <cstdio>

#include "console/console_progress.h"
#include "console/exit_status.h"
#include "session/install_session.h"
#include "session/installer_rules.h"
#include "startup/product.h"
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
    terminal.message("notice", text);
    noteStatus(outcome);
}

void ConsoleEnvironment::directMessage(const std::string& text, Outcome outcome) {
    terminal.message(Terminal::fromGbk(StartupText::kDirectCaption), text);
    noteStatus(outcome);
}

bool ConsoleEnvironment::confirmAdd(const std::string& subject, const std::string& thumbprint) {
    terminal.line("[vexa] root certificate to add to your root store: " + subject);
    terminal.line("[vexa] its SHA-1 thumbprint: " + colonPairs(thumbprint));
    // A thumbprint given in advance decides, at a terminal too: scripts
    // that pass one get the same answer everywhere.
    if (!normalizeThumbprint(options.trustRoot).empty()) {
        if (thumbprintMatches(options.trustRoot, thumbprint)) {
            terminal.line("[vexa] the thumbprint matches --trust-root / VEXA_TRUST_ROOT: added");
            return true;
        }
        terminal.line("[vexa] the thumbprint differs from --trust-root / VEXA_TRUST_ROOT (" +
                      options.trustRoot + "): refused");
        return false;
    }
    if (terminal.canAsk())
        return terminal.askYesNo(
            "Add this certificate? Compare the thumbprint with the one the "
            "maker gives you. [y/N]: ",
            false);
    terminal.line(
        "[vexa] no terminal to ask: refused. After checking the thumbprint with the "
        "maker, run again with VEXA_TRUST_ROOT=" +
        thumbprint);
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
    if (serverUnreachable)
        terminal.line(
            "[vexa] the update server could not be reached: the installed version starts");
    const bool started = SystemStartupEnvironment::launchApplication(folder);
    if (started) {
        terminal.line(std::string("[vexa] started ") + folder + kMainAppFileName + " " +
                      kStartArgument);
        // A refused release stays the run's outcome: the start is its fallback.
        if (status != kExitReleaseRefused) status = kExitOk;
    }
    return started;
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

bool ConsoleEnvironment::agreementAccepted() {
    if (options.showAgreement) {
        (void)std::fputs(Terminal::fromGbk(agreementText()).c_str(), stdout);
        (void)std::fputs("\n", stdout);
        (void)std::fflush(stdout);
    }
    if (options.acceptAgreement) return true;
    if (!terminal.canAsk()) return false;
    for (;;) {
        const std::optional<std::string> answer =
            terminal.askLine("Do you accept the end-user agreement? [y]es, [N]o, [s]how it: ");
        if (!answer) return false;
        std::string a;
        for (char c : *answer)
            if (!std::isspace(static_cast<unsigned char>(c)))
                a += char(std::tolower(static_cast<unsigned char>(c)));
        if (a == "y" || a == "yes") return true;
        if (a == "s") {
            terminal.line(Terminal::fromGbk(agreementText()));
            continue;
        }
        return false;
    }
}

void ConsoleEnvironment::runInstaller(const RunContext& context) {
    if (!agreementAccepted()) {
        terminal.line(
            "[vexa] the end-user agreement was not accepted (--accept-agreement): "
            "nothing installed");
        status = kExitAgreementDeclined;
        return;
    }
    const std::string defaultFolder = defaultInstallFolder();
    for (;;) {
        // The folder as text typed into the installer's field: the window
        // appends the suffix, and so does this.
        std::string folder = options.folder.value_or(defaultFolder);
        const bool typed = !options.folder && terminal.canAsk();
        if (typed) {
            const std::optional<std::string> answer =
                terminal.askLine("Installation folder [" + defaultFolder + "]: ");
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
        terminal.line("[vexa] installing into " + installDir);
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
    terminal.line(
        "[vexa] version " + offered + " is available" +
        (installedKnown
             ? " (installed: " +
                   versionLabel(installed.installedVersionText, installed.installedVersion) + ")"
             : std::string()) +
        " in " + request.folder);
    // Declining is the update role's choice: a takeover has already put the
    // main application's file aside.
    if (request.runMode == kRunUpdate) {
        const char* declined = nullptr;
        if (options.noUpgrade)
            declined = "[vexa] upgrade declined (--no-upgrade / VEXA_NO_UPGRADE)";
        else if (!options.yes && terminal.canAsk() &&
                 !terminal.askYesNo("Upgrade to version " + offered +
                                        " now? [Y/n] (n starts the installed version): ",
                                    true))
            declined = "[vexa] upgrade declined";
        if (declined) {
            terminal.line(std::string(declined) + ": starting the installed application");
            if (!launchApplication(request.folder))
                frameworkMessage(StartupText::kLaunchFailed, {Outcome::kStartFailed});
            return;
        }
    }
    terminal.line("[vexa] upgrading now");
    status = runInstallSession(terminal, sessionFor(request));
}

}  // namespace Vexa::console
