#pragma once
// Bytes as hexadecimal text, the one encoder of digests, thumbprints and
// key ids.

#include <cstddef>
#include <string>

namespace Vexa::platform {

// Two digits per byte, in order; lower case unless upper.
std::string hexText(const unsigned char* bytes, size_t size, bool upper = false);

}  // namespace Vexa::platform
