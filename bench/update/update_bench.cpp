// Runs one download task of the engine over an installation and prints
// "<seconds> <files fetched> <state> <peak resident MiB>"; with "check" last,
// only the check that every start of the application makes (which leaves
// the installation's digest record), printing "<seconds> <files differing>".
//   update_bench <installDir> <baseUrl> <packageDir> <fileListUrl> [check]
// With VEXA_BENCH_RELEASE_KEY naming a public key file, releases signed by
// it are trusted (so patches are used) and two fields follow: the patch
// bytes fetched and the files rebuilt from patches.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <curl/curl.h>

#include "update/release_signature.h"
#include "update/updater.h"

namespace {
int fetched = 0;
void count(int32_t, int32_t event, int32_t, int32_t result, void*) {
    if (event == Vexa::kEventEnd && result == 0) ++fetched;
}

bool readKey(const char* path, Vexa::ReleaseKey& key) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in && Vexa::parsePublicKey(text.str(), key);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "check")) {
        std::fprintf(
            stderr,
            "usage: update_bench <installDir> <baseUrl> <packageDir> <fileListUrl> [check]\n");
        return 2;
    }
    const char* keyFile = std::getenv("VEXA_BENCH_RELEASE_KEY");
    Vexa::ReleaseKey key;
    if (keyFile && !readKey(keyFile, key)) {
        std::fprintf(stderr, "update_bench: not a public key file: %s\n", keyFile);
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
    uint64_t patchBytes = 0;
    uint32_t patchedFiles = 0;
    {
        Vexa::Updater updater;
        if (keyFile) updater.setReleaseKeys({key});
        updater.setPath(install.c_str(), argv[2], argv[3], argv[4], (install + "/tmp").c_str());
        updater.setCallback(&count, nullptr);
        if (updater.startDownload() == 0) updater.waitForTask();
        state = updater.state;
        patchBytes = updater.patchBytes;
        patchedFiles = updater.patchedFiles;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %d %d %.1f", seconds, fetched - 1, state,  // the final event is no file
                double(usage.ru_maxrss) / 1024.0);
    if (keyFile) std::printf(" %llu %u", static_cast<unsigned long long>(patchBytes), patchedFiles);
    std::printf("\n");
    curl_global_cleanup();
    return state == Vexa::Finished ? 0 : 1;
}
