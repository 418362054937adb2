#pragma once
// Base64 (RFC 4648, standard alphabet, padded), the one codec of key and
// signature lines and PEM bodies.

#include <cstddef>
#include <string>
#include <vector>

namespace Vexa::platform {

std::string base64Text(const unsigned char* bytes, size_t size);

// Strict: whole groups of four from the alphabet, "=" padding only at the
// end (at most two). False for anything else.
bool fromBase64(const std::string& text, std::vector<unsigned char>& bytes);

}  // namespace Vexa::platform
