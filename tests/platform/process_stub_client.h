#pragma once
// Drives the stand-in program of process_stub.cpp from a test.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vexa::test {

struct StubReport {
    int pid = 0;
    std::string cwd;
    std::vector<std::string> argv;  // argv[0] on
};

// Copies the stand-in program into folder under name, executable.
inline std::string installStub(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    writeFile(path, readFile(VEXA_PROCESS_STUB));
    ::chmod(path.c_str(), 0755);
    return path;
}

// Canonical form of a folder, for comparing with what a process reports.
inline std::string realFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

// The report the stand-in writes into its current folder, once it is there.
// Waits at most a minute: a guard against hanging, not a timing check.
inline std::optional<StubReport> waitForReport(const std::string& folder) {
    const std::string path = folder + "/report.txt";
    for (int i = 0; i < 3000 && ::access(path.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(path);
    if (!in) return std::nullopt;
    StubReport report;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    report.pid = std::atoi(line.c_str());
    if (!std::getline(in, report.cwd)) return std::nullopt;
    while (std::getline(in, line)) report.argv.push_back(line);
    return report;
}

// True while the process exists and has not ended (a zombie has ended).
inline bool processAlive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return false;
    const size_t close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// Tells the stand-in in folder to end and waits until it has (at most a
// minute). True when it ended.
inline bool stopStub(const std::string& folder, int pid) {
    writeFile(folder + "/stop", "");
    for (int i = 0; i < 3000 && processAlive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !processAlive(pid);
}

}  // namespace vexa::test
