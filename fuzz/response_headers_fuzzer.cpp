// The header text of an answer: status line, ETag, Last-Modified; the first
// byte stands for the status code libcurl read.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "transfer/resumable_download.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mktime reads the zone once instead of probing /etc/localtime per input.
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the status libcurl would have read.
    const long status = data[0] % 3 == 0 ? 200 : data[0] % 3 == 1 ? 404 : 100L + data[0];
    const std::string headers(reinterpret_cast<const char*>(data) + 1, size - 1);
    int64_t timestamp = -5;
    std::string etag = "unchanged";
    std::string statusLine;
    const int result = Vexa::parseResponseHeaders(headers, status, timestamp, etag, statusLine);

    FUZZ_CHECK(result >= -1 || result == -404);
    FUZZ_CHECK((result >= 0) == (status == 200));
    if (result != -1) FUZZ_CHECK(statusLine.empty());
    if (!statusLine.empty()) FUZZ_CHECK(statusLine.compare(0, 4, "HTTP") == 0);
    if (etag != "unchanged") {
        // The tag is sent back inside an If-Match header: no line breaks.
        FUZZ_CHECK(etag.size() <= 128);
        FUZZ_CHECK(etag.find_first_of(" \t\r\n") == std::string::npos);
    }
    return 0;
}
