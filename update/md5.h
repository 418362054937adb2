#pragma once
#include <iosfwd>
#include <string>

#include "platform/files.h"

namespace Vexa {

// MD5 (RFC 1321) of the rest of a binary stream, read in 1000-byte blocks,
// as 32 lower-case hex digits. Empty only when the stream is already at its
// end (an empty file opened fresh gives the digest of no bytes).
std::string md5OfStream(std::istream& in);

// md5OfStream over a file opened for binary reading with a large buffer.
// False when the file cannot be opened. opened, when given, receives the
// identity the file had before it was read.
bool md5OfFile(const std::string& path, std::string& digest,
               platform::FileIdentity* opened = nullptr);

}  // namespace Vexa
