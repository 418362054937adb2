// Rebuilding changed files from patches against unpacking their .gz, as a
// client does either way once the bytes are in.
//   delta_bench <oldDir> <patchDir> <newDir> <paths> <scratchDir> [runs]
// <paths> names one file a line, relative to the folders: the older file
// <oldDir>/P, its patch <patchDir>/P.zst, the newer file's <newDir>/P.gz
// (whose plain <newDir>/P gives the expected size, and is copied instead
// where the file is published without a .gz). Prints one line:
//   <files> <target bytes> <apply s> <gunzip s> <apply peak MiB>
//   <base MiB> <worst peak above its source MiB> <largest source bytes>
// Times are the best of [runs] (default 3) passes over all files, page
// cache warm. Memory is measured per file in a forked child: its peak
// resident size (the mapped older file counts once touched), the peak of a
// child that applies nothing, and the largest peak less the file's source.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "transfer/gunzip.h"
#include "transfer/zstd_patch.h"

namespace {

struct Job {
    std::string source, patch, packed;
    int64_t size = 0;
    int64_t sourceSize = 0;
    bool plain = false;  // no .gz: `packed` is the file itself
};

int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Peak resident MiB of a child that runs body and exits with its result.
double childPeak(const std::function<int()>& body, bool& ok) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        ok = false;
        return 0;
    }
    if (pid == 0) ::_exit(body() == 0 ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ok = false;
    return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: delta_bench <oldDir> <patchDir> <newDir> <paths> <scratchDir> "
                     "[runs]\n");
        return 2;
    }
    const std::string oldDir = argv[1], patchDir = argv[2], newDir = argv[3];
    const std::string out = std::string(argv[5]) + "/delta_bench.out";
    const int runs = argc == 7 ? std::max(1, std::atoi(argv[6])) : 3;

    std::vector<Job> jobs;
    std::ifstream paths(argv[4]);
    for (std::string line; std::getline(paths, line);) {
        if (line.empty()) continue;
        Job job{oldDir + "/" + line, patchDir + "/" + line + ".zst", newDir + "/" + line + ".gz"};
        job.size = fileSize(newDir + "/" + line);
        job.sourceSize = fileSize(job.source);
        // Published plain only (its .gz would not be smaller): the client
        // takes the file as it is, so it is copied instead of unpacked.
        if (fileSize(job.packed) < 0) {
            job.packed = newDir + "/" + line;
            job.plain = true;
        }
        if (job.size < 0 || job.sourceSize < 0 || fileSize(job.patch) < 0 ||
            fileSize(job.packed) < 0) {
            std::fprintf(stderr, "delta_bench: missing a form of %s\n", line.c_str());
            return 1;
        }
        jobs.push_back(job);
    }
    int64_t total = 0, largestSource = 0;
    for (const Job& job : jobs) {
        total += job.size;
        largestSource = std::max(largestSource, job.sourceSize);
    }

    double bestApply = 1e30, bestGunzip = 1e30;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        for (const Job& job : jobs) {
            const int r = Vexa::applyZstdPatch(job.source, job.patch, out, job.size);
            if (r != Vexa::kPatchOk) {
                std::fprintf(stderr, "delta_bench: %s does not apply (%d)\n", job.patch.c_str(), r);
                return 1;
            }
        }
        bestApply = std::min(bestApply, seconds(start));
        start = std::chrono::steady_clock::now();
        for (const Job& job : jobs) {
            int r = Vexa::kGunzipOk;
            if (job.plain) {
                std::ifstream in(job.packed, std::ios::binary);
                std::ofstream copy(out, std::ios::binary | std::ios::trunc);
                copy << in.rdbuf();
                if (!copy) r = Vexa::kGunzipShortWrite;
            } else {
                r = Vexa::gunzipFile(job.packed, out, job.size);
            }
            if (r != Vexa::kGunzipOk) {
                std::fprintf(stderr, "delta_bench: %s does not unpack (%d)\n", job.packed.c_str(),
                             r);
                return 1;
            }
        }
        bestGunzip = std::min(bestGunzip, seconds(start));
    }

    // Children start as copies of this small process; the empty one tells
    // what that copy costs.
    bool ok = true;
    const double base = childPeak([] { return 0; }, ok);
    double peak = base, worstAbove = 0;
    for (const Job& job : jobs) {
        const double p = childPeak(
            [&] { return Vexa::applyZstdPatch(job.source, job.patch, out, job.size); }, ok);
        peak = std::max(peak, p);
        worstAbove = std::max(worstAbove, p - double(job.sourceSize) / (1 << 20));
    }
    std::remove(out.c_str());
    if (!ok) {
        std::fprintf(stderr, "delta_bench: a measured apply failed\n");
        return 1;
    }
    std::printf("%zu %lld %.4f %.4f %.1f %.1f %.1f %lld\n", jobs.size(), (long long)total,
                bestApply, bestGunzip, peak, base, worstAbove, (long long)largestSource);
    return 0;
}
