// One downloadFile call as its own process, so that the benchmark can time it
// and read its peak memory exactly as it does for `curl -o`.
//   transfer_fetch <path> <url>     exit status: the mapped error code
#include <curl/curl.h>

#include <cstdio>

#include "transfer/error_codes.h"
#include "transfer/resumable_download.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <path> <url>\n", argv[0]);
        return Vexa::kErrorInvalidInput;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    const int code = Vexa::downloadFile(argv[1], argv[2], true);
    if (code != 0)
        std::fprintf(stderr, "downloadFile: %d %s\n", code, Vexa::errorTextEnglish(code));
    curl_global_cleanup();
    return code;
}
