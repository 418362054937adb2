#pragma once
// Command-line options and environment settings of the console front end.

#include <optional>
#include <string>
#include <vector>

namespace Vexa::console {

struct ConsoleOptions {
    bool help = false;
    bool version = false;                   // --version
    bool showAgreement = false;             // --show-agreement
    bool acceptAgreement = false;           // --accept-agreement
    std::optional<std::string> folder;      // --dir=PATH, taken like typed text
    std::string trustRoot;                  // --trust-root=SHA1, else VEXA_TRUST_ROOT
    bool noUpgrade = false;                 // --no-upgrade, or VEXA_NO_UPGRADE set and not "0"
    bool yes = false;                       // --yes: upgrade without asking
    std::vector<std::string> unrecognised;  // arguments that are no option of ours
    std::string missingValue;               // an option given without its value
};

// Reads the arguments after the program name ("--dir=PATH" or "--dir PATH",
// likewise --trust-root), then fills what the options left open from the
// environment (VEXA_TRUST_ROOT, VEXA_NO_UPGRADE). Never fails: unknown
// arguments are collected, an option without its value is named in
// `missingValue`.
ConsoleOptions parseConsoleOptions(const std::vector<std::string>& args);

// True when the arguments ask only for a text (--help, --version), which
// the terminal front end prints even where a display is available.
bool asksForTextOnly(int argc, char** argv);

// A thumbprint as typed: blanks and ':' removed, letters upper-cased.
std::string normalizeThumbprint(const std::string& typed);

// True when `typed` names exactly the 40-digit thumbprint `actual`
// (upper-case hexadecimal, as platform::Certificate gives it).
bool thumbprintMatches(const std::string& typed, const std::string& actual);

}  // namespace Vexa::console
