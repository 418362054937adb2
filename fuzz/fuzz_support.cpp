/*
 * Gives each fuzzing process one private scratch folder, made lazily by scratchDir and removed by
 * an atexit handler, plus helpers that write an input into it or read a file back whole.
 * writeScratchFile and failCheck abort the process when they fail, so libFuzzer keeps the current
 * input as a crash. readWholeFile instead returns an empty string, so a check can compare contents
 * without special cases.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace Vexa::fuzz {

namespace {

void removeScratch() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing while the process exits.
    std::filesystem::remove_all(scratchDir(), error);
}

}  // namespace

const std::string& scratchDir() {
    // Runs once per process; mkdtemp replaces the six X's of the pattern in place and creates the
    // folder.
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexa-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("vexa fuzz: mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    // Registered only after dir exists, since removeScratch calls scratchDir itself; a failed
    // registration just leaves the folder behind.
    static const bool cleanup = [] { return std::atexit(removeScratch) == 0; }();
    (void)cleanup;
    return dir;
}

std::string writeScratchFile(const std::string& name, const uint8_t* data, std::size_t size) {
    const std::string path = scratchDir() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::abort();
    }
    // An empty input skips fwrite, so it still yields an empty file.
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void failCheck(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    std::abort();
}

}  // namespace Vexa::fuzz
