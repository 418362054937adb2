// Transfer benchmarks against nginx over HTTPS on 127.0.0.1, verification on
// for every client (a throwaway CA in a temporary user trust store).
//
// 1. One large file: downloadFile (transfer_fetch, a process of its own)
//    against `curl -o` of the same URL, alternating, same run.
// 2. Many small files through ResumableDownload on one handle (HEAD, HEAD,
//    GET each, as the update worker fetches) against a raw libcurl loop
//    making the same requests and writing the same files.
//
//   transfer_bench [--size MiB] [--files N] [--rounds R] [--dir FOLDER]
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/trust_store.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "transfer/resumable_download.h"

// Passed to posix_spawnp, so that fetch and curl children see this process's environment,
// including the TMPDIR that main may set.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A size or file count of 0 skips that benchmark; rounds is at least 1 after parsing.
struct Options {
    long long mebibytes = 1024;
    int files = 1000;
    int fileSize = 4096;
    int rounds = 5;
    std::string dir;  // parent of the work folder; $TMPDIR or /tmp by default
};

// ru_maxrss comes in KiB on Linux; exitCode is 128 plus the signal number for a child killed by a
// signal, as shells report it.
struct ProcessRun {
    double seconds = 0;
    double cpuSeconds = 0;  // user + system
    long maxRssKiB = 0;
    int exitCode = -1;
};

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// CPU time (user + system) of the calling thread so far.
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

ProcessRun runProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ProcessRun run;
    const auto start = Clock::now();
    pid_t pid = 0;
    // posix_spawnp searches PATH, which finds a bare "curl"; the transfer_fetch path is given in
    // full.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    run.seconds = seconds(start);
    run.maxRssKiB = usage.ru_maxrss;
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Contents are fixed by the seed, so each file is the same on every run. Each block is 2^17
// eight-byte words, 1 MiB, and the last write is cut to what is left: 4096 bytes make one write of
// 4096.
void writeRandomFile(const std::string& path, unsigned long long bytes, unsigned seed) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (unsigned long long left = bytes; left > 0;) {
        for (auto& v : block) v = rng();
        const auto n = std::min<unsigned long long>(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        left -= n;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Takes a copy to sort. For {3, 1, 2, 4}, sorted to {1, 2, 3, 4}, the even count averages 2 and 3
// to 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Reads the Linux /proc link of this program; transfer_fetch is expected in the same folder.
std::string selfFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// On a failed lookup file_size returns -1 converted to the largest unsigned value, and error is
// set; either one throws.
void expectFile(const std::string& path, unsigned long long size, const char* who) {
    std::error_code error;
    if (fs::file_size(path, error) != size || error)
        throw std::runtime_error(std::string(who) + " left a file of the wrong size: " + path);
}

// --- 1. one large file ---

void largeFile(const Options& options, const vexa::test::TempDir& work,
               const vexa::test::NginxServer& nginx, const std::string& caFolder) {
    // 1024 MiB shifted by 20 gives 1073741824 bytes.
    const unsigned long long size = (unsigned long long)options.mebibytes << 20;
    const std::string url = nginx.url("big.bin");
    const std::string ours = work.file("out-vexa.bin");
    const std::string theirs = work.file("out-curl.bin");
    const std::string fetch = selfFolder() + "/transfer_fetch";
    const std::vector<std::string> curlArgs = {
        "curl", "--silent", "--show-error", "--http1.1", "--capath", caFolder, "-o", theirs, url};

    // Warm the page cache and nginx once, outside the measurement.
    if (runProcess({"curl", "--silent", "--show-error", "--http1.1", "--capath", caFolder, "-o",
                    "/dev/null", url})
            .exitCode != 0)
        throw std::runtime_error("curl cannot fetch " + url + " with verification on");

    std::printf("%lld MiB over HTTPS from nginx on 127.0.0.1, %d rounds (alternating order)\n",
                options.mebibytes, options.rounds);
    // Each ratio is curl's over ours, so values above 1 mean downloadFile was faster or used less
    // CPU.
    std::vector<double> ratios, cpuRatios;
    long ourRss = 0, curlRss = 0;
    for (int round = 0; round < options.rounds; ++round) {
        ProcessRun a, b;
        auto runOurs = [&] {
            fs::remove(ours);
            a = runProcess({fetch, ours, url});
            if (a.exitCode != 0)
                throw std::runtime_error("downloadFile failed: " + std::to_string(a.exitCode));
            expectFile(ours, size, "downloadFile");
            fs::remove(ours);
        };
        auto runCurl = [&] {
            fs::remove(theirs);
            b = runProcess(curlArgs);
            if (b.exitCode != 0)
                throw std::runtime_error("curl failed: " + std::to_string(b.exitCode));
            expectFile(theirs, size, "curl");
            fs::remove(theirs);
        };
        // Even rounds run ours first and odd rounds run curl first, so neither side always gets
        // the warmer cache.
        if (round % 2 == 0) {
            runOurs();
            runCurl();
        } else {
            runCurl();
            runOurs();
        }
        const double mb = double(size) / 1e6;
        ratios.push_back(b.seconds / a.seconds);
        cpuRatios.push_back(b.cpuSeconds / a.cpuSeconds);
        ourRss = std::max(ourRss, a.maxRssKiB);
        curlRss = std::max(curlRss, b.maxRssKiB);
        std::printf(
            "  round %d: downloadFile %7.1f MB/s (%.2f s, CPU %.2f s), curl -o %7.1f MB/s (%.2f s, "
            "CPU %.2f s), "
            "ratio %.3f\n",
            round + 1, mb / a.seconds, a.seconds, a.cpuSeconds, mb / b.seconds, b.seconds,
            b.cpuSeconds, ratios.back());
        std::fflush(stdout);
    }

    // Peak memory must not grow with the file: compare with a 16 MiB fetch.
    const unsigned long long smallSize = 16ULL << 20;
    writeRandomFile(work.file("site/small.bin"), smallSize, 3);
    const ProcessRun small = runProcess({fetch, ours, nginx.url("small.bin")});
    if (small.exitCode != 0) throw std::runtime_error("downloadFile of the small file failed");
    expectFile(ours, smallSize, "downloadFile");
    fs::remove(ours);

    std::printf(
        "  peak RSS: downloadFile %.1f MiB (%lld MiB file), %.1f MiB (16 MiB file); curl -o %.1f "
        "MiB\n",
        ourRss / 1024.0, options.mebibytes, small.maxRssKiB / 1024.0, curlRss / 1024.0);
    std::printf(
        "  throughput ratio downloadFile / curl -o: median %.3f, best %.3f (target >= 0.90)\n",
        median(ratios), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  client CPU ratio curl -o / downloadFile (less load-sensitive): median %.3f\n",
                median(cpuRatios));
}

// --- 2. many small files ---

size_t toString(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// fwrite returns items written; libcurl passes a size of 1, so the items equal the bytes it
// expects back, and a short write makes libcurl fail the GET.
size_t toFile(char* data, size_t size, size_t count, void* user) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(user));
}

struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// The same three requests per file with nothing but libcurl and stdio.
void rawLoop(CURL* curl, const std::vector<std::string>& urls,
             const std::vector<std::string>& paths, size_t from, size_t to) {
    // Cleared before each HEAD, so only the second HEAD's headers are searched for the ETag.
    std::string head;
    for (size_t i = from; i < to; ++i) {
        std::string etag;
        // Two HEADs per file, matching the sequence ResumableDownload makes.
        for (int k = 0; k < 2; ++k) {
            // Each request starts from resetRequest; a false result ends the benchmark.
            if (!Vexa::platform::resetRequest(curl))
                throw std::runtime_error("curl settings refused");
            head.clear();
            curl_easy_setopt(curl, CURLOPT_URL, urls[i].c_str());
            // With HEADER set, header lines reach the write callback, and NOBODY makes the request
            // a HEAD.
            curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &toString);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &head);
            // A transfer slower than 1024 bytes a second for 60 seconds fails, the same 60 seconds
            // set on ResumableDownload below.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
            if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("raw HEAD failed");
        }
        // The match is case-sensitive. For ETag: "abc" the value starts 7 past the match and runs
        // to the next quote, giving abc; with no ETag, an empty If-Match is sent.
        if (const auto at = head.find("ETag: \""); at != std::string::npos)
            etag = head.substr(at + 7, head.find('"', at + 7) - at - 7);

        if (!Vexa::platform::resetRequest(curl)) throw std::runtime_error("curl settings refused");
        std::FILE* out = std::fopen(paths[i].c_str(), "wb");
        if (!out) throw std::runtime_error("cannot create " + paths[i]);
        // If-Match ties the GET to the version the HEAD saw, as a resuming client would.
        curl_slist* headers = curl_slist_append(nullptr, ("If-Match: \"" + etag + "\"").c_str());
        curl_easy_setopt(curl, CURLOPT_URL, urls[i].c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &toFile);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        const CURLcode code = curl_easy_perform(curl);
        // The header list and file are released before the result is checked, so a failed GET
        // throws without leaking either.
        curl_slist_free_all(headers);
        std::fclose(out);
        if (code != CURLE_OK) throw std::runtime_error("raw GET failed");
    }
}

// As the update worker drives it: one object per file on a shared handle.
void resumableLoop(Vexa::platform::HttpRequest* request, const std::vector<std::string>& urls,
                   const std::vector<std::string>& paths, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        // One object per file on the shared request; a non-zero code from prepare skips perform,
        // and any non-zero code throws.
        Vexa::ResumableDownload download(paths[i], urls[i], true, request);
        download.lowSpeedTime = 60;
        int code = download.prepare();
        if (code == 0) code = download.perform();
        if (code != 0)
            throw std::runtime_error("ResumableDownload failed: " + std::to_string(code));
    }
}

void manyFiles(const Options& options, const vexa::test::TempDir& work,
               const vexa::test::NginxServer& nginx) {
    std::vector<std::string> urls, ours, theirs;
    fs::create_directories(work.file("many-vexa"));
    fs::create_directories(work.file("many-raw"));
    // Seeds i + 10 give each file its own contents, apart from the big file's seed 1 and the small
    // file's seed 3.
    for (int i = 0; i < options.files; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        writeRandomFile(work.file("site/many/" + name), (unsigned long long)options.fileSize,
                        unsigned(i + 10));
        urls.push_back(nginx.url("many/" + name));
        ours.push_back(work.file("many-vexa/" + name));
        theirs.push_back(work.file("many-raw/" + name));
    }
    // One handle per side, kept for all files and rounds, so both can reuse their connection to
    // nginx.
    auto ourHandle = std::make_unique<Vexa::platform::HttpRequest>();
    std::unique_ptr<CURL, CurlFree> rawHandle(curl_easy_init());
    // Run between rounds, so every round writes each output file anew.
    auto clear = [&] {
        for (const auto& p : ours) fs::remove(p);
        for (const auto& p : theirs) fs::remove(p);
    };
    // Warm-up: connections, page cache, nginx's open-file work.
    rawLoop(rawHandle.get(), urls, theirs, 0, urls.size());
    resumableLoop(ourHandle.get(), urls, ours, 0, urls.size());
    clear();

    // The two loops take turns in blocks of files, so that both meet the same
    // load from the rest of the machine.
    constexpr size_t kBlock = 50;
    std::printf(
        "%d files of %d bytes, HEAD + HEAD + GET each on one handle, %d rounds (turns of %zu "
        "files)\n",
        options.files, options.fileSize, options.rounds, kBlock);
    std::vector<double> ratios;
    for (int round = 0; round < options.rounds; ++round) {
        double ourTime = 0, rawTime = 0, ourCpu = 0, rawCpu = 0;
        for (size_t from = 0; from < urls.size(); from += kBlock) {
            const size_t to = std::min(urls.size(), from + kBlock);
            for (int turn = 0; turn < 2; ++turn) {
                const auto start = Clock::now();
                const double cpu = threadCpuSeconds();
                // The parity of turn, block and round sets who goes first: round 0 starts block 0
                // with ResumableDownload and block 1 with raw libcurl, and round 1 swaps both.
                if ((turn + from / kBlock + size_t(round)) % 2 == 0) {
                    resumableLoop(ourHandle.get(), urls, ours, from, to);
                    ourTime += seconds(start);
                    ourCpu += threadCpuSeconds() - cpu;
                } else {
                    rawLoop(rawHandle.get(), urls, theirs, from, to);
                    rawTime += seconds(start);
                    rawCpu += threadCpuSeconds() - cpu;
                }
            }
        }
        // Every download must have the right size and leave no .download_cfg state beside it once
        // finished.
        for (size_t i = 0; i < ours.size(); ++i) {
            expectFile(ours[i], (unsigned long long)options.fileSize, "ResumableDownload");
            if (fs::exists(ours[i] + ".download_cfg"))
                throw std::runtime_error("state file left behind");
        }
        clear();
        // Raw time over our time equals our files per second over raw files per second; above 1
        // means ResumableDownload was faster.
        ratios.push_back(rawTime / ourTime);
        std::printf(
            "  round %d: ResumableDownload %7.0f files/s (CPU %.0f us/file), raw libcurl %7.0f "
            "files/s "
            "(CPU %.0f us/file), ratio %.3f\n",
            round + 1, options.files / ourTime, ourCpu * 1e6 / options.files,
            options.files / rawTime, rawCpu * 1e6 / options.files, ratios.back());
        std::fflush(stdout);
    }
    std::printf(
        "  files/s ratio ResumableDownload / raw libcurl: median %.3f, best %.3f (target >= "
        "0.95)\n",
        median(ratios), *std::max_element(ratios.begin(), ratios.end()));
}

// Every option takes the next argument as its value. A value that is not a number reads as 0,
// which skips the large-file or many-files part.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) throw std::runtime_error("missing value after " + arg);
        if (arg == "--size")
            options.mebibytes = std::atoll(value);
        else if (arg == "--files")
            options.files = std::atoi(value);
        else if (arg == "--rounds")
            options.rounds = std::max(1, std::atoi(value));
        else if (arg == "--dir")
            options.dir = value;
        else
            throw std::runtime_error("unknown option " + arg);
        ++i;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        // Options says the work folder goes under $TMPDIR; the spawned children inherit the
        // setting too.
        if (!options.dir.empty()) setenv("TMPDIR", options.dir.c_str(), 1);
        // Called once, before any handle is created, and cleaned up only on the success path.
        curl_global_init(CURL_GLOBAL_ALL);
        vexa::test::TestCa ca("Vexa Bench Root CA");
        // Both curl, through --capath on rootFolder, and our client verify the server against this
        // CA, with verification never turned off.
        vexa::test::ScopedTrustStore store;
        store.install(ca.caCertFile());
        vexa::test::TempDir work("vexa-transfer-bench-");
        std::printf("work folder %s\n", work.path().c_str());
        if (options.mebibytes > 0)
            writeRandomFile(work.file("site/big.bin"), (unsigned long long)options.mebibytes << 20,
                            1);
        // Needed when no big file is written, since writeRandomFile would otherwise create the
        // site folder.
        fs::create_directories(work.file("site"));
        vexa::test::NginxServer nginx(work.file("site"), ca.server());

        if (options.mebibytes > 0) largeFile(options, work, nginx, store.rootFolder());
        if (options.files > 0) manyFiles(options, work, nginx);
        curl_global_cleanup();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer_bench: %s\n", e.what());
        return 1;
    }
}
