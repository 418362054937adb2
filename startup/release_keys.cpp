/*
 * Parses the built-in key text once, on the first call, into a list that is kept for the rest of
 * the process.
 */
#include "startup/release_keys.h"

#include <sstream>
#include <string>

#include "vexa/release_keys.h"

namespace Vexa {

const std::vector<ReleaseKey>& builtInReleaseKeys() {
    static const std::vector<ReleaseKey> keys = [] {
        std::vector<ReleaseKey> parsed;
        std::istringstream in(VEXA_RELEASE_PUBLIC_KEYS_TEXT);
        std::string line;
        while (std::getline(in, line)) {
            ReleaseKey key;
            // A line that does not parse is skipped, so blank or malformed lines shorten the list
            // rather than fail.
            if (parsePublicKey(line, key)) parsed.push_back(key);
        }
        return parsed;
    }();
    return keys;
}

}  // namespace Vexa
