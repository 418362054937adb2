/*
 * Turns untrusted text into printable text by rewriting C0 and UTF-8 encoded C1 control characters
 * as escape sequences, copying everything else byte for byte.
 */
#include "logging/printable.h"

#include <cstdio>
#include <cstring>

namespace Vexa {

std::string escapeControls(const std::string& text, const char* keep) {
    std::string out;
    out.reserve(text.size());
    char escaped[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A zero byte is always escaped, even with an empty keep, because strchr also matches the
        // terminating zero of keep.
        if ((c < 0x20 || c == 0x7F) && (c == 0 || !std::strchr(keep, c))) {
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            (void)std::snprintf(escaped, sizeof escaped, "\\u00%02X",
                                static_cast<unsigned char>(text[++i]));
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace Vexa
