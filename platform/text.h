#pragma once
// Conversions between the file system's encoding and the GBK user texts.

#include <string>

namespace Vexa::platform {

// Text in the file system's encoding (UTF-8) as GBK bytes, for messages
// that show a path. Characters GBK lacks become '?'.
std::string toGbk(const std::string& fileSystemText);

// GBK bytes as UTF-8; undecodable bytes become U+FFFD.
std::string gbkToUtf8(const std::string& gbk);

// GBK bytes in the encoding of the current locale (for terminals);
// falls back to UTF-8.
std::string gbkToLocale(const std::string& gbk);

}  // namespace Vexa::platform
