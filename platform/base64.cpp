/*
 * Encodes bytes as padded standard Base64 and strictly decodes it back, taking each three bytes as
 * one 24-bit group that maps to four 6-bit alphabet indexes.
 */
#include "platform/base64.h"

namespace Vexa::platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Text(const unsigned char* bytes, size_t size) {
    std::string out;
    // Every started group of three bytes yields four characters; for example 4 bytes give 2
    // groups, 8 characters.
    out.reserve(4 * ((size + 2) / 3));
    for (size_t i = 0; i < size; i += 3) {
        const size_t left = size - i;
        const unsigned long group = (unsigned long)bytes[i] << 16 |
                                    (left > 1 ? (unsigned long)bytes[i + 1] << 8 : 0) |
                                    (left > 2 ? (unsigned long)bytes[i + 2] : 0);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        // A last group of one byte gives "xx==" and one of two bytes gives "xxx=", since the
        // missing bytes counted as zero.
        out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

bool fromBase64(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    // Counts at most two trailing "=" characters; a third from the end, or one earlier in the
    // text, later fails valueOf.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    bytes.clear();
    bytes.reserve(text.size() / 4 * 3);
    unsigned long group = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Padding positions add zero bits, so the final group still fills three bytes before the
        // surplus is cut.
        const int v = i < text.size() - padding ? valueOf(text[i]) : 0;
        if (v < 0) return false;
        group = group << 6 | unsigned(v);
        if (i % 4 == 3) {
            bytes.push_back(static_cast<unsigned char>(group >> 16));
            bytes.push_back(static_cast<unsigned char>(group >> 8));
            bytes.push_back(static_cast<unsigned char>(group));
            group = 0;
        }
    }
    // One "=" drops one decoded byte and two drop two; for example "QQ==" decodes to the single
    // byte 0x41. Empty text decodes to no bytes and returns true.
    bytes.resize(bytes.size() - padding);
    return true;
}

}  // namespace Vexa::platform
