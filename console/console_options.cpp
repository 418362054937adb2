/*
 * Turns the console front end's arguments into ConsoleOptions and offers helpers for comparing
 * thumbprints. Each argument is tested first against the flags that take no value and then,
 * through takeValue, against --dir and --trust-root; anything else is collected as unrecognised.
 * After the arguments, the environment may fill in the trust root and switch on noUpgrade.
 */
#include "console/console_options.h"

#include <cctype>
#include <cstdlib>

namespace Vexa::console {

namespace {

// "--name=value" or "--name" followed by the value; false when `arg` is not
// this option.
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, std::string& missingValue) {
    const std::string& arg = args[i];
    // The prefix test includes the '='. "--dir=" gives an empty value, and "--directory" matches
    // neither form.
    if (arg.compare(0, name.size() + 1, name + "=") == 0) {
        value = arg.substr(name.size() + 1);
        return true;
    }
    if (arg != name) return false;
    // As the last argument, the option records its own name as missing and still counts as
    // recognised; i stays where it is.
    if (i + 1 >= args.size()) {
        missingValue = name;
        return true;
    }
    // The next argument is taken whatever it looks like: "--dir --yes" sets the folder to "--yes".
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
        } else if (takeValue(args, i, "--dir", value, o.missingValue)) {
            // missingValue is only ever set on the last argument, so this test concerns --dir
            // itself.
            if (o.missingValue.empty()) o.folder = value;
        } else if (takeValue(args, i, "--trust-root", value, o.missingValue)) {
            // With no value given, trustRoot becomes empty but still counts as given, so
            // VEXA_TRUST_ROOT is then ignored.
            o.trustRoot = value;
            trustGiven = true;
        } else {
            o.unrecognised.push_back(arg);
        }
    }
    if (!trustGiven) {
        if (const char* env = std::getenv("VEXA_TRUST_ROOT")) o.trustRoot = env;
    }
    // The variable only switches the option on: "0" or an empty value leaves a --no-upgrade in
    // place.
    if (const char* env = std::getenv("VEXA_NO_UPGRADE"); env && *env && std::string(env) != "0")
        o.noUpgrade = true;
    return o;
}

bool asksForTextOnly(int argc, char** argv) {
    // Exactly one argument is required, so "--help --yes" is not text only.
    if (argc != 2) return false;
    const std::string arg = argv[1];
    return arg == "--help" || arg == "-h" || arg == "--version";
}

std::string normalizeThumbprint(const std::string& typed) {
    std::string out;
    for (char c : typed) {
        // For example, "ab:cd ef" becomes "ABCDEF".
        if (c == ':' || std::isspace(static_cast<unsigned char>(c))) continue;
        out += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool thumbprintMatches(const std::string& typed, const std::string& actual) {
    const std::string t = normalizeThumbprint(typed);
    // An empty or short thumbprint never matches, because only the length is checked besides the
    // digits.
    return t.size() == 40 && t == normalizeThumbprint(actual);
}

}  // namespace Vexa::console
