// The HTTP date of a Last-Modified header, in the one format the transfer
// reads it with.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz/fuzz_support.h"
#include "transfer/resumable_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::tm tm{};
    const char* begin = text.c_str();
    // A null result means the text did not fit the format; otherwise it points just past the
    // consumed characters.
    const char* end = Vexa::parseHttpTime(begin, " %d %b %Y %H:%M:%S", &tm);
    if (!end) return 0;
    // At least the day digits must be consumed, so end lies after begin and within the string.
    FUZZ_CHECK(end > begin && end <= begin + std::strlen(begin));
    FUZZ_CHECK(tm.tm_mday >= 1 && tm.tm_mday <= 31);
    FUZZ_CHECK(tm.tm_mon >= 0 && tm.tm_mon <= 11);
    FUZZ_CHECK(tm.tm_year >= -1900 && tm.tm_year <= 9999 - 1900);
    FUZZ_CHECK(tm.tm_hour >= 0 && tm.tm_hour <= 23);
    FUZZ_CHECK(tm.tm_min >= 0 && tm.tm_min <= 59);
    // Up to 61 admits the leap-second values struct tm allows.
    FUZZ_CHECK(tm.tm_sec >= 0 && tm.tm_sec <= 61);
    return 0;
}
