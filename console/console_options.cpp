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
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--show-agreement") {
            o.showAgreement = true;
        } else if (arg == "--accept-agreement") {
            o.acceptAgreement = true;
        } else if (arg == "--no-upgrade") {
            o.noUpgrade = true;
        } else if (arg == "--yes" || arg == "-y") {
            o.yes = true;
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
           "  -y, --yes            upgrade without asking (at a terminal an offered\n"
           "                       upgrade is asked, default yes; unattended it goes on)\n"
           "  --help               print this text\n"
           "  --version            print the program's version\n"
           "\n"
           "Environment:\n"
           "  VEXA_UI=console|qt   choose the front end (console without a display)\n"
           "  VEXA_TRUST_ROOT      like --trust-root (the option wins)\n"
           "  VEXA_NO_UPGRADE=1    like --no-upgrade\n"
           "  VEXA_UPDATE_CHECK_URL  the update server's version-check URL\n"
           "\n"
           "Without a terminal on standard input, questions are answered by these\n"
           "settings; a failed download is retried 3 times, then the run gives up.\n"
           "\n"
           "Exit status:\n"
           "  0      done: installed, updated, repaired, application started, up to date\n"
           "  1      another failure\n"
           "  2      unknown option, or an option without its value\n"
           "  3      the agreement was not accepted: nothing installed\n"
           "  4      the maker's root certificate is not in the store\n"
           "  5      no network\n"
           "  6      the main application is running (first installation)\n"
           "  7      another updater is working on the installation folder\n"
           "  8      a folder could not be created, or belongs to someone else\n"
           "  9      the main application or the setup program did not start\n"
           "  10     the update server offers no version (first installation)\n"
           "  11-27  10 + the failure's error code: 18 disk error, 21 network error,\n"
           "         22 invalid file, 24 remote file missing, 25 the server refused,\n"
           "         26 remote file changed\n"
           "  28     the takeover could not put its program file in place\n"
           "  29     the offered release was refused (not the maker's, or older);\n"
           "         KX.exe then started the installed application\n";
}

bool asksForTextOnly(int argc, char** argv) {
    if (argc != 2) return false;
    const std::string arg = argv[1];
    return arg == "--help" || arg == "-h" || arg == "--version";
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
