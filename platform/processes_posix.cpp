#include "platform/processes.h"

#include <dirent.h>
#include <pthread.h>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

struct SpawnActions {
    SpawnActions() : ready(posix_spawn_file_actions_init(&actions) == 0) {}
    ~SpawnActions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t actions;
    bool ready;
};

struct SpawnAttributes {
    SpawnAttributes() : ready(posix_spawnattr_init(&attributes) == 0) {}
    ~SpawnAttributes() {
        if (ready) posix_spawnattr_destroy(&attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t attributes;
    bool ready;
};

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
        struct stat owner;
        if (::stat(dir.c_str(), &owner) == 0) info.userId = long(owner.st_uid);
        info.executableName = executableName(dir);
        readFirstLine(dir + "/comm", info.commandName);
        if (info.executableName.empty() && info.commandName.empty()) continue;
        processes.push_back(std::move(info));
    }
    std::sort(processes.begin(), processes.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return processes;
}

long currentUserId() {
    return long(::getuid());
}

namespace {

bool startDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory, int& reason) {
    std::string path = program;
    if (path.empty()) return false;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return (reason = errno), false;
        path = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> args;
    args.push_back(path);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    reason = ENOMEM;
    SpawnActions files;
    if (!files.ready) return false;
    if (!workingDirectory.empty() &&
        posix_spawn_file_actions_addchdir_np(&files.actions, workingDirectory.c_str()) != 0)
        return false;
    // Like a process created without handle inheritance: only the standard
    // descriptors go along.
    if (posix_spawn_file_actions_addclosefrom_np(&files.actions, 3) != 0) return false;

    // A session of its own (no terminal hang-up or Ctrl+C of ours reaches
    // the program), default handling of every signal, none blocked.
    SpawnAttributes spawn;
    if (!spawn.ready) return false;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (posix_spawnattr_setsigdefault(&spawn.attributes, &all) != 0 ||
        posix_spawnattr_setsigmask(&spawn.attributes, &none) != 0 ||
        posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETSIGMASK) != 0)
        return false;

    // The program must be no child of ours once this returns, so a short-
    // lived intermediate process starts it and ends at once: the program is
    // re-parented and nothing is left to reap, however long it runs.
    // posix_spawn reports a folder that cannot be entered or a file that
    // cannot be executed as its result (an errno value), which the
    // intermediate passes on as its exit status. Everything it uses is
    // prepared above (after fork in a threaded process it may not
    // allocate), and it runs with every signal blocked so that none of our
    // handlers runs in it.
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        // The fork copied every descriptor of ours, also those other threads
        // have open for writing on files being written right now: kept
        // here, one on a program file would make its start fail (ETXTBSY)
        // for as long as this process lives, here or in a concurrent start.
        ::close_range(3, ~0U, 0);
        pid_t started = 0;
        int result =
            posix_spawn(&started, argv[0], &files.actions, &spawn.attributes, argv.data(), environ);
        if (result == ETXTBSY) {
            // Another process still writes the file (it may be closing it
            // this very moment): once more, a moment later.
            const timespec pause{0, 100L * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            result = posix_spawn(&started, argv[0], &files.actions, &spawn.attributes, argv.data(),
                                 environ);
        }
        ::_exit(result > 0 && result < 256 ? result : (result == 0 ? 0 : 255));
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (intermediate < 0) return (reason = forkError), false;
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0)
        if (errno != EINTR) return (reason = errno), false;
    if (!WIFEXITED(status)) return (reason = EINTR), false;
    reason = WEXITSTATUS(status);
    return reason == 0;
}

}  // namespace

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory, int* error) {
    int reason = EINVAL;
    const bool started = startDetached(program, arguments, workingDirectory, reason);
    if (error) *error = started ? 0 : reason;
    return started;
}

bool enableDebugPrivilege() {
    return true;
}

}  // namespace Vexa::platform
