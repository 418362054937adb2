/*
 * Turns a byte buffer into hexadecimal text, high digit of each byte first, so {0x1F} gives "1f";
 * zero bytes give "".
 */
#include "platform/hex.h"

namespace Vexa::platform {

std::string hexText(const unsigned char* bytes, size_t size, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace Vexa::platform
