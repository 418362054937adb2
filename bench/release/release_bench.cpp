// The client's release check, timed: a signed file list of N lines.
//   release_bench make <dir> <lines>     writes file.lst, file.lst.minisig,
//                                         release.pub and release.key
//   release_bench check <dir> [rounds]    judges the release `rounds` times
//                                         (default 1) and prints the time of one
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "update/release_check.h"
#include "update/release_signature.h"

using namespace Vexa;

namespace {

// A missing or unreadable file gives an empty string rather than an error, so it is the later key
// parse or the release check that fails.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary and its state is never looked at, so a failed write goes unreported.
void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // Make writes the list, its signature and the public key into <dir>, which must already exist.
    if (argc >= 4 && std::string(argv[1]) == "make") {
        const std::string dir = argv[2];
        const int lines = std::atoi(argv[3]);
        std::string list = "version=7\nversion_str=7.0\nMD5,Size,Path\n";
        for (int i = 0; i < lines; ++i)
            list += "0cc175b9c0f1b6a831c399e269772661," + std::to_string(1000 + i) +
                    ",data/folder" + std::to_string(i % 50) + "/file" + std::to_string(i) +
                    ".dat\n";
        // The key is new on each make, so a check only passes against the release.pub written by
        // the same make.
        const auto key = SigningKey::generate();
        ReleaseStatement s;
        s.version = 7;
        // The statement binds version 7 to the list's SHA-256 and is valid for 86400 seconds from
        // now, so a check must run within a day of make.
        s.listSha256 = sha256Hex(list);
        s.published = std::time(nullptr);
        s.expires = s.published + 86400;
        writeAll(dir + "/file.lst", list);
        writeAll(dir + "/file.lst.minisig", key->sign(list, releaseStatementText(s)));
        writeAll(dir + "/release.pub", publicKeyFile(key->publicKey()));
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "check") {
        const std::string dir = argv[2];
        const int rounds = argc >= 4 ? std::atoi(argv[3]) : 1;
        ReleaseKey key;
        // Exit 2 means the public key did not parse; exit 1 means some round judged the release
        // badly.
        if (!parsePublicKey(readAll(dir + "/release.pub"), key)) return 2;
        ReleaseEvidence e;
        e.list = readAll(dir + "/file.lst");
        e.listSignature = readAll(dir + "/file.lst.minisig");
        // The 7 matches the version that make signs, and the current time is taken once, before
        // all rounds.
        ReleaseExpectations x{7, 6, int64_t(std::time(nullptr))};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            ReleaseRecord record;
            // A non-empty result from judgeRelease is a refusal, and any one refusal ends the run;
            // each round starts from a fresh record.
            if (!judgeRelease({key}, e, x, record).empty()) return 1;
        }
        // Total time over all rounds divided by the rounds, in microseconds.
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count() /
            rounds;
        // With a single round nothing is printed; only the exit status tells the result.
        if (rounds > 1) std::printf("%.1f us per check (%zu bytes of list)\n", us, e.list.size());
        return 0;
    }
    std::fprintf(stderr, "usage: release_bench make <dir> <lines> | check <dir> [rounds]\n");
    return 2;
}
