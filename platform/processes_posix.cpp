#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace Vexa::platform {
namespace {

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

bool readFirstLine(const std::string& path, std::string& line) {
    std::ifstream in(path, std::ios::binary);
    return in && std::getline(in, line);
}

// The state letter of /proc/<pid>/stat ("pid (comm) S ..."); the name may
// itself hold ") ", hence the last one.
bool processState(const std::string& procDir, char& state) {
    std::string stat;
    if (!readFirstLine(procDir + "/stat", stat)) return false;
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    state = stat[close + 2];
    return true;
}

std::string executableName(const std::string& procDir) {
    char target[PATH_MAX + 32];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) return {};
    std::string path(target, size_t(n));
    // Left by the kernel when the file was deleted or replaced after start.
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Child side of the start: only async-signal-safe calls from here on.
[[noreturn]] void failChild(int reportFd) {
    const int error = errno;
    ssize_t ignored = ::write(reportFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

std::vector<ProcessInfo> listProcesses() {
    std::vector<ProcessInfo> processes;
    std::unique_ptr<DIR, DirClose> proc(::opendir("/proc"));
    if (!proc) return processes;
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        char state = 0;
        if (!processState(dir, state) || state == 'Z' || state == 'X') continue;
        ProcessInfo info;
        info.pid = int(pid);
        info.executableName = executableName(dir);
        readFirstLine(dir + "/comm", info.commandName);
        if (info.executableName.empty() && info.commandName.empty()) continue;
        processes.push_back(std::move(info));
    }
    std::sort(processes.begin(), processes.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return processes;
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory) {
    // Everything the child needs is prepared here: after fork in a threaded
    // process it may not allocate.
    std::string path = program;
    if (path.empty()) return false;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return false;
        path = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> args;
    args.push_back(path);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* folder = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    sigset_t unblocked;
    sigemptyset(&unblocked);

    // The report pipe tells exec failures apart from success: the write end
    // closes with a successful exec, or carries errno when a step fails.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;

    const pid_t child = ::fork();
    if (child < 0) {
        closeQuietly(report[0]);
        closeQuietly(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        // A session of its own: no terminal hang-up or Ctrl+C of ours
        // reaches the program.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) failChild(report[1]);
        if (grandchild > 0) ::_exit(0);  // re-parents the program at once
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
        ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        if (folder && ::chdir(folder) != 0) failChild(report[1]);
        // Like a process created without handle inheritance: only the
        // standard descriptors go along (the report pipe closes on exec).
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        failChild(report[1]);
    }

    closeQuietly(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    closeQuietly(report[0]);
    return n == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool enableDebugPrivilege() {
    return true;
}

}  // namespace Vexa::platform
