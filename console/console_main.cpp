#include "console/console_main.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console_environment.h"
#include "platform/http.h"
#include "console/console_options.h"
#include "console/exit_status.h"
#include "console/terminal.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "startup/product.h"
#include "startup/release_keys.h"
#include "startup/startup_sequence.h"
#include "vexa/build_config.h"

namespace Vexa::console {

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The line said on Ctrl-C, made once before the handler is installed: the
// handler itself may only write it.
const std::string& interruptedLine() {
    static const std::string line = "\n" + say(languageOfEnvironment(), Say::kInterrupted) + "\n";
    return line;
}

}  // namespace

bool consoleModeWanted() {
    if (const char* ui = std::getenv("VEXA_UI")) {
        if (std::strcmp(ui, "console") == 0) return true;
        if (std::strcmp(ui, "qt") == 0) return false;
    }
    return !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY") && !isSet("QT_QPA_PLATFORM");
}

int runConsole(int argc, char** argv) {
    platform::restrictCreationMask();
    platform::setProcessArguments(argc, argv);
    // Texts go out in the terminal's own encoding.
    (void)std::setlocale(LC_CTYPE, "");

    const ProgramIdentity id =
        deriveProgramIdentity(platform::modulePath(), platform::commandLine());
    const StartRole role = chooseRole(id.fileName, id.baseName, id.commandLine);
    Terminal terminal;

    // Under the main application's name the arguments are the start-up
    // rules' alone ("KXStart" or not): options would make a usage error of
    // a start the windows build answers with its own message.
    const bool mainApplicationName = id.fileName == kMainAppFileName || id.baseName == "OstrelKX";
    ConsoleOptions options;
    if (role != StartRole::Takeover && !mainApplicationName) {
        options =
            parseConsoleOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
        const std::string program = id.fileName.empty() ? "vexa" : id.fileName;
        if (options.help) {
            Terminal::toOutput(usageText(terminal.language(), program));
            return kExitOk;
        }
        if (options.version) {
            std::printf("vexa %s\n", VEXA_VERSION_TEXT);
            return kExitOk;
        }
        if (role == StartRole::Install &&
            (!options.missingValue.empty() || !options.unrecognised.empty())) {
            terminal.line(
                !options.missingValue.empty()
                    ? terminal.say(Say::kNeedsValue, {program, options.missingValue})
                    : terminal.say(Say::kUnknownArgument, {program, options.unrecognised.front()}));
            Terminal::toError(usageText(terminal.language(), program));
            return kExitUsage;
        }
        // Reading the agreement is the whole request: nothing is asked or
        // installed, and it needs neither the certificate nor the server.
        if (role == StartRole::Install && options.showAgreement && !options.acceptAgreement) {
            showAgreement(terminal);
            return kExitOk;
        }
        // The updater's command line never carried meaning; whoever starts it
        // may pass something, which must not stop the update.
        for (const std::string& arg : options.unrecognised)
            terminal.line(terminal.say(Say::kIgnoringArgument, {arg}));
        if (role == StartRole::Update && !options.missingValue.empty())
            terminal.line(terminal.say(Say::kIgnoringWithoutValue, {options.missingValue}));
    }

    if (builtInReleaseKeys().empty()) terminal.line(terminal.say(Say::kNoReleaseKey));
    // Ctrl-C ends the run as a kill would: every transfer keeps its record
    // and copies are renamed into place whole, so nothing is lost or
    // half-written. One line says so.
    platform::exitOnInterrupt(interruptedLine(), kExitInterrupted);
    platform::startHttp();
    int status;
    {
        ConsoleEnvironment environment(terminal, options);
        CvexaApp app(environment, RunContext{configuredUpdateCheckUrl()});
        app.InitInstance();
        status = environment.exitStatus();
    }
    platform::stopHttp();
    return status;
}

}  // namespace Vexa::console
