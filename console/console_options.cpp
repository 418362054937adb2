#include "console/console_options.h"

#include <cctype>
#include <cstdlib>

namespace Vexa::console {

namespace {

// "--name=value" or "--name" followed by the value; false when `arg` is not
// this option.
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, std::string& error) {
    const std::string& arg = args[i];
    if (arg.compare(0, name.size() + 1, name + "=") == 0) {
        value = arg.substr(name.size() + 1);
        return true;
    }
    if (arg != name) return false;
    if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return true;
    }
    value = args[++i];
    return true;
}

}  // namespace

ConsoleOptions parseConsoleOptions(const std::vector<std::string>& args) {
    ConsoleOptions o;
    bool trustGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--show-agreement") {
            o.showAgreement = true;
        } else if (arg == "--accept-agreement") {
            o.acceptAgreement = true;
        } else if (arg == "--no-upgrade") {
            o.noUpgrade = true;
        } else if (takeValue(args, i, "--dir", value, o.error)) {
            if (o.error.empty()) o.folder = value;
        } else if (takeValue(args, i, "--trust-root", value, o.error)) {
            o.trustRoot = value;
            trustGiven = true;
        } else {
            o.unrecognised.push_back(arg);
        }
    }
    if (!trustGiven) {
        if (const char* env = std::getenv("VEXA_TRUST_ROOT")) o.trustRoot = env;
    }
    if (const char* env = std::getenv("VEXA_NO_UPGRADE"); env && *env && std::string(env) != "0")
        o.noUpgrade = true;
    return o;
}

std::string usageText(const std::string& program) {
    return "Usage: " + program +
           " [options]\n"
           "Installs the Vexa application. Started as KX.exe it updates or repairs the\n"
           "installation it belongs to; started as OstrelKX.exe KXStart it takes over.\n"
           "\n"
           "Options (first installation):\n"
           "  --dir=PATH           installation folder, taken like text typed into the\n"
           "                       folder field: VEXA/ is appended (default\n"
           "                       ~/dorlamenko/Vexa/, so ~/dorlamenko/Vexa/VEXA/)\n"
           "  --show-agreement     print the end-user agreement\n"
           "  --accept-agreement   accept the agreement; without it (or a 'y' typed at\n"
           "                       the terminal) nothing is installed\n"
           "Options (first installation and KX.exe):\n"
           "  --trust-root=SHA1    add the maker's root certificate when its SHA-1\n"
           "                       thumbprint is exactly this (case, blanks and ':'\n"
           "                       do not matter)\n"
           "  --no-upgrade         decline an offered upgrade and start the installed\n"
           "                       application\n"
           "  --help               print this text\n"
           "\n"
           "Environment:\n"
           "  VEXA_UI=console|qt   choose the front end (console without a display)\n"
           "  VEXA_TRUST_ROOT      like --trust-root (the option wins)\n"
           "  VEXA_NO_UPGRADE=1    like --no-upgrade\n"
           "  VEXA_UPDATE_CHECK_URL  the update server's version-check URL\n"
           "\n"
           "Without a terminal on standard input, questions are answered by these\n"
           "settings; a failed download is retried 3 times, then the run gives up.\n"
           "Exit status: 0 done as intended, otherwise see README.md (Console front end).\n";
}

std::string normalizeThumbprint(const std::string& typed) {
    std::string out;
    for (char c : typed) {
        if (c == ':' || std::isspace(static_cast<unsigned char>(c))) continue;
        out += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool thumbprintMatches(const std::string& typed, const std::string& actual) {
    const std::string t = normalizeThumbprint(typed);
    return t.size() == 40 && t == normalizeThumbprint(actual);
}

}  // namespace Vexa::console
