/*
 * Runs the built program as a child process for console tests, in one of two ways. runUnattended
 * gives it /dev/null as input, sends stdout and stderr to temp files, waits, and returns the
 * status and output. PtyProgram starts it on a 30x100 pseudo-terminal so it sees a terminal; a
 * test then alternates waitFor and type, and ends with finish. waitFor searches from m_consumed,
 * so each match is used up and later waits only see newer output. Exit statuses are the exit code,
 * or 128 plus the signal number.
 */
#include "tests/console/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vexa::test {

namespace {

// Only a guard against a hung program; no test depends on it.
constexpr auto kHangLimit = std::chrono::seconds(180);

// Returns pointers into the strings plus a closing nullptr, as execve expects. The strings must
// not change or be destroyed while the pointers are in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Retries waitpid when a signal interrupts it. A program killed by SIGKILL (9) gives 137.
int waitStatus(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

// Copies the current environment without any name listed in changes, then adds each change. A
// change with an empty value therefore removes that variable.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (changes.count(name) == 0) out.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty()) out.push_back(name + "=" + value);
    return out;
}

Finished runUnattended(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& cwd) {
    TempDir capture("vexa-capture-");
    const std::string outFile = capture.file("out"), errFile = capture.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input from /dev/null means any prompt reads end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = environment;
    auto argPointers = pointers(argv), envPointers = pointers(envp);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argPointers.data(),
                               envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The file actions are destroyed before the check, so nothing leaks on either path.
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    Finished result;
    // The files are read only after the child has exited, so its output is complete.
    result.status = waitStatus(pid);
    result.out = capture.read("out");
    result.err = capture.read("err");
    return result;
}

PtyProgram::PtyProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& cwd) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = environment;
    auto argPointers = pointers(argv), envPointers = pointers(envp);
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    // The child's standard streams are attached to the terminal's slave side, and m_master is the
    // parent's end.
    m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
    if (m_pid < 0) throw std::runtime_error("forkpty failed");
    // The pointer arrays are built before forking, so the child only calls chdir, execve and
    // _exit. It exits with 126 if chdir fails and 127 if exec fails.
    if (m_pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argPointers.data(), envPointers.data());
        ::_exit(127);
    }
}

// finish sets m_pid to -1, so the kill here only happens when the test never called finish.
PtyProgram::~PtyProgram() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitStatus(m_pid);
    }
    if (m_master >= 0) ::close(m_master);
}

// Waits up to one second for output. It returns true on a timeout or an interrupt so the caller
// keeps waiting, and false once the terminal has closed.
bool PtyProgram::readSome() {
    if (m_closed) return false;
    pollfd p{m_master, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready <= 0) return ready == 0 || errno == EINTR;
    char buffer[4096];
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    if (n > 0) {
        m_output.append(buffer, size_t(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    m_closed = true;  // EIO: the slave side is closed
    return false;
}

bool PtyProgram::waitFor(const std::string& text) {
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
        const size_t at = m_output.find(text, m_consumed);
        if (at != std::string::npos) {
            m_consumed = at + text.size();
            return true;
        }
        // Gives up at kHangLimit or when the terminal closes before the text appears.
        if (std::chrono::steady_clock::now() > limit || !readSome()) return false;
    }
}

// A newline ends the line as if Enter were pressed; a partial write throws.
void PtyProgram::type(const std::string& line) {
    const std::string bytes = line + "\n";
    if (::write(m_master, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        throw std::runtime_error("cannot type into the terminal");
}

// Reads until the terminal closes or the limit passes, and kills the child only if it is still
// open. The status is then reaped.
int PtyProgram::finish() {
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (readSome() && std::chrono::steady_clock::now() < limit) {
    }
    if (!m_closed) ::kill(m_pid, SIGKILL);
    const int status = waitStatus(m_pid);
    m_pid = -1;
    return status;
}

}  // namespace vexa::test
