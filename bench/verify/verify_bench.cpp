// Verification benchmark helper.
//   verify_bench generate <dir> <files> <MiB>   makes an installation and <dir>.lst
//   verify_bench check <dir> <list>             times checkLocalFiles over it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "update/md5.h"
#include "update/updater.h"

namespace fs = std::filesystem;

namespace {

int generate(const std::string& dir, int files, long long mebibytes) {
    // A fixed seed, so the same arguments always give the same files and list.
    std::mt19937_64 rng(7);
    // Mixed sizes: many small files and a few large ones, as in a real
    // package, scaled so that the total is the requested size.
    std::vector<double> weights(static_cast<size_t>(files));
    double sum = 0;
    for (auto& w : weights) {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        // Most weights are below 0.9, while about a tenth reach up to 40, for example 34 at u =
        // 0.95, which gives a few large files.
        w = u < 0.9 ? u : 40 * u * u * u;
        sum += w;
    }
    const double total = double(mebibytes) * 1024 * 1024;
    std::ofstream list(dir + ".lst", std::ios::binary);
    // The list begins with its version lines and the column header, followed by one line per file.
    list << "version=1\nversion_str=bench\nMD5,Size,Path\n";
    std::vector<char> buffer(1 << 20);
    for (int i = 0; i < files; ++i) {
        // Files are spread over 50 folders, so file 123 becomes d23/f123.bin.
        const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
        fs::create_directories(fs::path(dir) / ("d" + std::to_string(i % 50)));
        // Truncation makes the sizes add up to slightly less than the requested total.
        long long size = (long long)(total * weights[size_t(i)] / sum);
        std::ofstream out(fs::path(dir) / rel, std::ios::binary);
        // The loop writes exactly size bytes, so the size put in the list matches the file.
        for (long long left = size; left > 0;) {
            const size_t n = size_t(std::min<long long>(left, (long long)buffer.size()));
            for (size_t k = 0; k + 8 <= n; k += 8) {
                const uint64_t v = rng();
                std::memcpy(&buffer[k], &v, 8);
            }
            out.write(buffer.data(), std::streamsize(n));
            left -= (long long)n;
        }
        // The file is closed before hashing, so that all of its bytes are on disk when md5OfFile
        // reads it.
        out.close();
        std::string digest;
        Vexa::md5OfFile((fs::path(dir) / rel).string(), digest);
        // Each list line reads digest,size,path with a path relative to dir, in the column order
        // of the header.
        list << digest << "," << size << "," << rel << "\n";
    }
    return 0;
}

int check(const std::string& dir, const std::string& listPath) {
    Vexa::Updater updater;
    updater.setPath(dir.c_str(), "https://bench/", "pkg", listPath.c_str(), nullptr);
    std::vector<Vexa::FileItem> items;
    // The list is read from a local path through the same loader the updater uses for URLs, and a
    // failure gives status 2.
    if (updater.loadItemListFromURL(listPath, items) != 0) return 2;
    std::vector<Vexa::FileItem*> input;
    for (auto& item : items) input.push_back(&item);
    std::vector<Vexa::FileItem*> output;
    std::atomic<uint32_t> counter{0};
    const auto start = std::chrono::steady_clock::now();
    // Only the check is timed; reading the list happened before start.
    updater.checkLocalFiles(dir, input, &counter, output);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", seconds);
    // Any file put into output differs from the list, which makes the run fail with 1.
    if (!output.empty()) {
        std::fprintf(stderr, "%zu files reported outdated\n", output.size());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Anything other than the two exact argument forms prints the usage and returns 2.
    if (argc == 5 && std::string(argv[1]) == "generate")
        return generate(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
    if (argc == 4 && std::string(argv[1]) == "check") return check(argv[2], argv[3]);
    std::fprintf(stderr, "usage: verify_bench generate <dir> <files> <MiB> | check <dir> <list>\n");
    return 2;
}
