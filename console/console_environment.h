#pragma once
// The start-up environment of the console front end: the real system with
// messages on standard error, terminal equivalents of the windows, and the
// root store's question answered at the terminal or by the options.

#include <cstdint>
#include <optional>
#include <string>

#include "console/console_options.h"
#include "console/terminal.h"
#include "startup/system_environment.h"

namespace Vexa::console {

// The agreement through the user's pager at a terminal, otherwise printed
// whole on standard output.
void showAgreement(const Terminal& terminal);

class ConsoleEnvironment : public SystemStartupEnvironment {
public:
    ConsoleEnvironment(Terminal& terminal, const ConsoleOptions& options);

    // What the run came to, as an ExitStatus value.
    int exitStatus() const;

    void frameworkMessage(const std::string& text, Outcome outcome) override;
    void directMessage(const std::string& text, Outcome outcome) override;
    void runWindow(const WindowRequest& request) override;
    bool confirmAdd(const std::string& subject, const std::string& sha1Thumbprint) override;

    int checkNewVersion(const std::string& url, int32_t curVer, const char* prd, int32_t chn,
                        const char* uid, int32_t& targetVersion, std::string& baseUrl,
                        std::string& packageDir, std::string& fileListUrl) override;
    bool launchApplication(const std::string& folder) override;
    void reportRefusedFolder(const std::string& why) override;

private:
    void runInstaller(const RunContext& context);
    void runUpgradeNotes(const WindowRequest& request);
    void noteStatus(Outcome outcome);
    // The agreement question; true when accepted.
    bool agreementAccepted();

    Terminal& terminal;
    const ConsoleOptions& options;
    std::optional<int> status;
    int32_t offeredVersion = 0;
    bool serverUnreachable = false;  // the last version check found no server
};

}  // namespace Vexa::console
