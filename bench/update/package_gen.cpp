// Writes a release folder of <files> files and about <MiB> MiB: half of the
// files compressible text-like data, half random bytes, mixed sizes.
//   package_gen <dir> <files> <MiB>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Any argument count other than three exits with status 2 before anything is written.
    if (argc != 4) return 2;
    const std::string dir = argv[1];
    const int files = std::atoi(argv[2]);
    const double total = std::atof(argv[3]) * 1024 * 1024;
    // A fixed seed, so the same arguments always produce the same bytes.
    std::mt19937_64 rng(11);
    std::vector<double> weights(static_cast<size_t>(files));
    double sum = 0;
    for (auto& w : weights) {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        // Nine in ten weights are u itself, below 0.9; the rest grow as 40u³, so u = 0.95 gives
        // about 34, which makes a few files far larger than the others.
        w = u < 0.9 ? u : 40 * u * u * u;
        sum += w;
    }
    static const char* const kWords[] = {"price ", "volume ", "index ",  "quote\n",
                                         "order ", "trade ",  "market ", "risk\n"};
    std::vector<char> buffer(1 << 20);
    for (int i = 0; i < files; ++i) {
        // Files are spread over 40 subfolders: file 41 lands in d1.
        const std::string sub = dir + "/d" + std::to_string(i % 40);
        std::filesystem::create_directories(sub);
        // Odd indices get random bytes as .bin; even indices get words as .txt.
        std::ofstream out(sub + "/f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"),
                          std::ios::binary);
        // Truncating each share can leave the total a few bytes under the requested size.
        long long left = (long long)(total * weights[size_t(i)] / sum);
        while (left > 0) {
            // Data is written in chunks of at most the 1 MiB buffer.
            const size_t n = size_t(std::min<long long>(left, (long long)buffer.size()));
            if (i % 2) {
                for (size_t k = 0; k + 8 <= n; k += 8) {
                    const uint64_t v = rng();
                    std::memcpy(&buffer[k], &v, 8);
                }
            } else {
                size_t k = 0;
                while (k < n) {
                    const char* w = kWords[rng() % 8];
                    // The last word is cut to fit, so each chunk holds exactly n bytes.
                    const size_t l = std::min(std::strlen(w), n - k);
                    std::memcpy(&buffer[k], w, l);
                    k += l;
                }
            }
            out.write(buffer.data(), std::streamsize(n));
            left -= (long long)n;
        }
    }
    return 0;
}
