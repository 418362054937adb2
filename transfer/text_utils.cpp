/*
 * Byte-wise helpers for prefixes, trimming, percent-encoding and splitting. Each function stands
 * alone, and each std::string overload behaves like its char* twin without touching raw memory.
 */
#include "transfer/text_utils.h"

#include <cstring>

namespace Vexa {

const char* matchPrefix(const char* prefix, const char* text, const char* fallback) {
    const size_t n = std::strlen(prefix);
    // strncmp stops at the end of text, so a text shorter than prefix never matches and gets
    // fallback.
    return std::strncmp(text, prefix, n) == 0 ? text + n : fallback;
}

bool matchPrefix(const std::string& line, const char* prefix, std::string& rest) {
    const size_t n = std::strlen(prefix);
    // A line shorter than prefix compares unequal here, and rest is then left as it was.
    if (line.compare(0, n, prefix) != 0) return false;
    rest.assign(line, n, std::string::npos);
    return true;
}

char* trimChar(char c, char* text) {
    if (!text) return nullptr;
    size_t begin = 0, end = std::strlen(text);
    while (begin < end && text[begin] == c) ++begin;
    while (end > begin && text[end - 1] == c) --end;
    // The ranges overlap, hence memmove: "  ab " trimmed of blanks gives begin 2 and end 4, and
    // "ab" moves to the front.
    std::memmove(text, text + begin, end - begin);
    text[end - begin] = '\0';
    return text;
}

std::string& trimChar(char c, std::string& text) {
    const size_t begin = text.find_first_not_of(c);
    // A text made only of c, or an empty one, becomes empty.
    if (begin == std::string::npos) {
        text.clear();
        return text;
    }
    // The tail is cut first so that begin still points at the same character.
    text.erase(text.find_last_not_of(c) + 1);
    text.erase(0, begin);
    return text;
}

char* trimSpaces(char* text) {
    return trimChar('\r', trimChar('\n', trimChar(' ', text)));
}

std::string& trimSpaces(std::string& text) {
    return trimChar('\r', trimChar('\n', trimChar(' ', text)));
}

std::string percentEncode(const std::string& text, bool keepSlash, bool spaceAsPlus) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += char(c);
        } else if (spaceAsPlus && c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble first: a blank without spaceAsPlus becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string urlEncode(const std::string& text) {
    return percentEncode(text, false, true);
}

int splitString(const char* text, const char* separator, std::vector<std::string>& pieces) {
    if (!text) return 0;
    const size_t sepLength = std::strlen(separator);
    int count = 0;
    const char* start = text;
    // With an empty separator nothing is split and the whole text is the single piece, count 1.
    // strstr would otherwise find an empty needle at the same place forever.
    if (sepLength > 0) {
        while (const char* found = std::strstr(start, separator)) {
            pieces.emplace_back(start, size_t(found - start));
            ++count;
            start = found + sepLength;
        }
    }
    pieces.emplace_back(start);
    return count + 1;
}

}  // namespace Vexa
