/*
 * Runs a real nginx as a child process for tests. The constructor fills the configuration
 * template's placeholders for a freshly chosen loopback port and calls start(). start() forks and
 * execs nginx in the foreground, then polls until the port accepts connections or the child exits.
 * If the child exits and its new error-log text says the address was in use, the constructor
 * retries on another port, up to kStartAttempts times. stop(), which the destructor also calls,
 * ends the child with SIGTERM and falls back to SIGKILL after kStopLimit.
 */
#include "tests/support/nginx_server.h"
#include "tests/support/local_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vexa::test {
namespace {

// kStartLimit bounds one start() attempt, kStopLimit the wait after SIGTERM, and kPollInterval the
// sleep between checks in both loops.
constexpr int kStartAttempts = 5;
constexpr std::chrono::seconds kStartLimit{30};
constexpr std::chrono::seconds kStopLimit{15};
constexpr std::chrono::milliseconds kPollInterval{10};

// Each search resumes after the inserted text, so a replacement that itself contains `from` is not
// matched again and the loop ends.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// Keeps only the last `bytes` characters, so a 5000-byte log with bytes 2000 yields its final 2000
// bytes for an exception message.
std::string tail(const std::string& text, std::size_t bytes) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

}  // namespace

bool NginxServer::available() {
    return ::access(kNginxBinary, X_OK) == 0;
}

std::string NginxServer::defaultTemplate() {
    return std::string(VEXA_SOURCE_DIR) + "/tools/nginx/vexa-nginx.conf.in";
}

NginxServer::NginxServer(const std::string& rootFolder, const CertFiles& cert,
                         const std::string& templateFile) {
    if (!available())
        throw std::runtime_error(std::string("NginxServer: ") + kNginxBinary +
                                 " is missing (package nginx-light)");
    const std::string pattern = readFile(templateFile);
    const std::string root = std::filesystem::absolute(rootFolder).string();
    // The temp folder is made once and shared by every start attempt.
    const std::string temp = m_work.makeDir("temp");

    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        // Every attempt takes a new port, because the previous one was found taken between
        // freeLoopbackPort() and nginx binding it.
        m_port = freeLoopbackPort();
        std::string config = pattern;
        // The user directive is filled in only when the process runs with effective uid 0;
        // otherwise the placeholder becomes empty.
        replaceAll(config, "@USER_DIRECTIVE@", ::geteuid() == 0 ? "user root;" : "");
        replaceAll(config, "@PORT@", std::to_string(m_port));
        replaceAll(config, "@ROOT@", root);
        replaceAll(config, "@CERT@", std::filesystem::absolute(cert.certFile).string());
        replaceAll(config, "@KEY@", std::filesystem::absolute(cert.keyFile).string());
        replaceAll(config, "@TEMP_DIR@", temp);
        replaceAll(config, "@PID_FILE@", m_work.file("nginx.pid"));
        replaceAll(config, "@ERROR_LOG@", m_work.file("error.log"));
        replaceAll(config, "@ACCESS_LOG@", m_work.file("access.log"));
        if (start(config) == StartResult::Running) return;
    }
    // Reached only when every attempt came back PortTaken; other start failures have already
    // thrown from start().
    throw std::runtime_error("NginxServer: no free port after several attempts\n" +
                             tail(errorLog(), 2000));
}

NginxServer::StartResult NginxServer::start(const std::string& config) {
    // The configuration file is rewritten on each attempt with that attempt's port.
    const std::string configFile = m_work.write("nginx.conf", config);
    const std::string errorFile = m_work.file("error.log");
    const std::string prefix = m_work.path() + "/";
    const std::string output = m_work.file("nginx.out");
    std::vector<std::string> args = {kNginxBinary, "-p",      prefix, "-c",         configFile,
                                     "-e",         errorFile, "-g",   "daemon off;"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The output file is opened in append mode, so output from earlier attempts stays. dup2 clears
    // close-on-exec on descriptors 1 and 2, so only those copies survive into nginx.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // error.log is shared by all attempts; remembering its size lets the exit check look only at
    // text written by this attempt.
    const std::size_t logSizeBefore = errorLog().size();
    // The pid is taken before fork so the child can compare it with its own parent afterwards.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (out >= 0) ::close(out);
        throw std::runtime_error("NginxServer: fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the child is already reparented and the
        // death signal would never come, so it exits instead of starting nginx.
        if (::getppid() != parent) ::_exit(127);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::close_range(3, ~0U, 0);  // no sockets of the test process leak into nginx
        ::execv(kNginxBinary, argv.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    // Stored at once so that stop() can kill the child if it never accepts connections.
    m_pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG returns the pid only once nginx has exited; that call also reaps it, which is
        // why m_pid is cleared.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            const std::string log = errorLog().substr(logSizeBefore);
            // Only this log text is treated as a lost port race; any other early exit throws.
            if (log.find("Address already in use") != std::string::npos)
                return StartResult::PortTaken;
            std::string outText;
            try {
                outText = readFile(output);
            } catch (const std::runtime_error&) {
            }
            throw std::runtime_error("NginxServer: nginx exited at start\n" + tail(log, 2000) +
                                     tail(outText, 1000));
        }
        // Readiness is judged by a real TCP connect, so no fixed sleep is needed.
        if (acceptsOnLoopback(m_port)) return StartResult::Running;
        std::this_thread::sleep_for(kPollInterval);
    }
    // A throwing constructor never runs the destructor, so the still-running child must be stopped
    // here.
    stop();
    throw std::runtime_error("NginxServer: nginx did not accept connections\n" +
                             tail(errorLog(), 2000));
}

void NginxServer::stop() {
    // m_pid is -1 before a start, after the child was reaped and after an earlier stop(), so
    // repeated calls do nothing.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    // waitpid returns 0 while the child still runs; it returns the pid once the child is reaped,
    // and -1 on error, either of which ends the loop.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        // After kStopLimit, SIGKILL is sent and a blocking waitpid reaps the child, so no zombie
        // stays behind.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    m_pid = -1;
}

NginxServer::~NginxServer() {
    stop();
}

std::string NginxServer::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(m_port) + "/";
}

std::string NginxServer::localhostBaseUrl() const {
    return "https://localhost:" + std::to_string(m_port) + "/";
}

// Drops one leading '/', so url("/pkg/a.bin") and url("pkg/a.bin") both give baseUrl() +
// "pkg/a.bin".
std::string NginxServer::url(const std::string& path) const {
    return baseUrl() + (!path.empty() && path.front() == '/' ? path.substr(1) : path);
}

// A read failure of error.log, for instance before nginx has written it, yields an empty string
// instead of an exception.
std::string NginxServer::errorLog() const {
    try {
        return readFile(m_work.file("error.log"));
    } catch (const std::runtime_error&) {
        return {};
    }
}

}  // namespace vexa::test
