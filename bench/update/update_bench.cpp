// Runs one download task of the engine over an installation and prints
// "<seconds> <files fetched> <state> <peak resident MiB>"; with "check" last,
// only the check that every start of the application makes (which leaves
// the installation's digest record), printing "<seconds> <files differing>".
//   update_bench <installDir> <baseUrl> <packageDir> <fileListUrl> [check]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <curl/curl.h>

#include "update/updater.h"

namespace {
int fetched = 0;
void count(int32_t, int32_t event, int32_t, int32_t result, void*) {
    if (event == Vexa::kEventEnd && result == 0) ++fetched;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "check")) {
        std::fprintf(
            stderr,
            "usage: update_bench <installDir> <baseUrl> <packageDir> <fileListUrl> [check]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    const std::string install = argv[1];
    const auto start = std::chrono::steady_clock::now();
    if (argc == 6) {
        Vexa::Updater updater;
        updater.setPath(install.c_str(), argv[2], argv[3], argv[4], (install + "/tmp").c_str());
        const int differing = updater.checkLocalFiles();
        std::printf("%.3f %d\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    differing);
        curl_global_cleanup();
        return differing < 0 ? 1 : 0;
    }
    int state;
    {
        Vexa::Updater updater;
        updater.setPath(install.c_str(), argv[2], argv[3], argv[4], (install + "/tmp").c_str());
        updater.setCallback(&count, nullptr);
        if (updater.startDownload() == 0) updater.waitForTask();
        state = updater.state;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %d %d %.1f\n", seconds, fetched - 1, state,  // the final event is no file
                double(usage.ru_maxrss) / 1024.0);
    curl_global_cleanup();
    return state == Vexa::Finished ? 0 : 1;
}
