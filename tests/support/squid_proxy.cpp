/*
 * Runs the real squid as a disposable loopback proxy owned by the test. start writes a squid.conf
 * into the temporary folder, with authentication rules when a user is given and a fresh loopback
 * port on each attempt, then calls launch. launch forks and execs squid in the foreground and
 * polls until the port accepts or the child exits. An exit whose new cache.log lines mention
 * "Address already in use" makes start try another port, up to kStartAttempts times; any other
 * failure throws with the log tails. stop is shared by the destructor and the launch timeout, and
 * the two check functions poll the access log for a matching line.
 */
#include "tests/support/squid_proxy.h"
#include "tests/support/local_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vexa::test {
namespace {

constexpr int kStartAttempts = 5;
// kStartLimit bounds one launch's wait for the port, kStopLimit the wait after SIGTERM, and
// kLogLimit each waitForLine; kPollInterval is the sleep between polls in all three.
constexpr std::chrono::seconds kStartLimit{30};
constexpr std::chrono::seconds kStopLimit{15};
constexpr std::chrono::seconds kLogLimit{30};
constexpr std::chrono::milliseconds kPollInterval{20};

// A std::runtime_error from readFile becomes an empty string, so log reads made while building
// error messages or polling never throw for it.
std::string readOrEmpty(const std::string& path) {
    try {
        return readFile(path);
    } catch (const std::runtime_error&) {
        return {};
    }
}

// Keeps the last `bytes` characters: a 5000-character log with bytes 2000 yields characters 3000
// to 4999; shorter text comes back whole.
std::string tail(const std::string& text, std::size_t bytes) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// An Apache MD5 ("$apr1$") hash, which basic_ncsa_auth reads.
std::string passwordHash(const std::string& password) {
    // Runs openssl through the shell and gathers all of its standard output; a nonzero exit status
    // or empty output throws.
    const std::string command = "openssl passwd -apr1 '" + password + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("SquidProxy: openssl cannot be run");
    std::string hash;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) hash += buffer;
    if (::pclose(pipe) != 0 || hash.empty())
        throw std::runtime_error("SquidProxy: openssl passwd failed");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
}

// Rereads the whole log on each pass and tests every newline-separated line, an unterminated last
// one included. It returns true at the first match and false after kLogLimit; being a do-while, it
// reads at least once.
bool waitForLine(const std::function<std::string()>& log,
                 const std::function<bool(const std::string&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kLogLimit;
    do {
        const std::string text = log();
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (wanted(text.substr(at, end - at))) return true;
            // When the last line has no newline, end is text.size(), so at moves past the end and
            // the scan stops.
            at = end + 1;
        }
        std::this_thread::sleep_for(kPollInterval);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace

bool SquidProxy::available() {
    // The authentication helper is required even for a proxy that will run without a user.
    return ::access(kSquidBinary, X_OK) == 0 && ::access(kBasicAuthHelper, X_OK) == 0;
}

SquidProxy::SquidProxy() {
    start({}, {});
}

SquidProxy::SquidProxy(const std::string& user, const std::string& password) {
    start(user, password);
}

SquidProxy::~SquidProxy() {
    stop();
}

void SquidProxy::start(const std::string& user, const std::string& password) {
    if (!available())
        throw std::runtime_error(std::string("SquidProxy: ") + kSquidBinary +
                                 " is missing (package squid)");
    const std::string& dir = m_work.path();
    std::string rules;
    // With a user, the passwd file holds one "user:hash" line and only localhost clients that
    // authenticate are allowed; without one, any localhost client is. Either way the configuration
    // ends with "http_access deny all".
    if (!user.empty()) {
        m_work.write("passwd", user + ":" + passwordHash(password) + "\n");
        rules = std::string("auth_param basic program ") + kBasicAuthHelper + " " + dir +
                "/passwd\nauth_param basic realm vexa-test\n"
                "acl authenticated proxy_auth REQUIRED\n"
                "http_access allow localhost authenticated\n";
    } else {
        rules = "http_access allow localhost\n";
    }
    // Started as root, squid works as the "proxy" user: its folder is that
    // user's then.
    std::string effectiveUser;
    if (::geteuid() == 0) {
        const passwd* account = ::getpwnam("proxy");
        if (!account) throw std::runtime_error("SquidProxy: no user \"proxy\" to run squid as");
        effectiveUser = "cache_effective_user proxy\n";
        // squid, running as "proxy", has to write its pid and logs into the folder and read the
        // password file.
        if (::chown(dir.c_str(), account->pw_uid, account->pw_gid) != 0 ||
            (!user.empty() &&
             ::chown(m_work.file("passwd").c_str(), account->pw_uid, account->pw_gid) != 0))
            throw std::runtime_error("SquidProxy: cannot hand its folder to \"proxy\"");
    }
    // The configuration is rewritten on each attempt because the port is part of it.
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        const std::string config = "http_port 127.0.0.1:" + std::to_string(m_port) + "\n" +
                                   effectiveUser +
                                   "visible_hostname vexa-test\n"
                                   "pid_filename " +
                                   dir +
                                   "/squid.pid\n"
                                   "access_log stdio:" +
                                   dir +
                                   "/access.log\n"
                                   "cache_log " +
                                   dir +
                                   "/cache.log\n"
                                   "cache_store_log none\n"
                                   "cache deny all\n"
                                   "coredump_dir " +
                                   dir +
                                   "\n"
                                   "pinger_enable off\n"
                                   "shutdown_lifetime 0 seconds\n" +
                                   rules + "http_access deny all\n";
        m_work.write("squid.conf", config);
        // launch returns false only on a port clash; every other failure throws.
        if (launch()) return;
    }
    throw std::runtime_error("SquidProxy: no free port after several attempts\n" +
                             tail(readOrEmpty(m_work.file("cache.log")), 2000));
}

bool SquidProxy::launch() {
    const std::string output = m_work.file("squid.out");
    // -N keeps squid in the foreground, so the forked pid is squid itself and stop can signal and
    // reap it.
    std::vector<std::string> args = {kSquidBinary, "-N", "-f", m_work.file("squid.conf")};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // O_APPEND keeps the output of every attempt in one file. If open fails, the child keeps the
    // inherited stdout and stderr.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Only cache.log text written after this point is searched, so an older attempt's port clash
    // is not mistaken for this one's.
    const std::size_t logBefore = readOrEmpty(m_work.file("cache.log")).size();
    // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG took
    // effect.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (out >= 0) ::close(out);
        throw std::runtime_error("SquidProxy: fork failed");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::close_range(3, ~0U, 0);
        ::execv(kSquidBinary, argv.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    // Set before polling so that stop, on timeout, can kill this child.
    m_pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG reaps an exited child without blocking; m_pid is then reset so nothing signals a
        // reaped pid.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            const std::string log = readOrEmpty(m_work.file("cache.log")).substr(logBefore);
            if (log.find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("SquidProxy: squid exited at start\n" + tail(log, 2000) +
                                     tail(readOrEmpty(output), 1000));
        }
        if (acceptsOnLoopback(m_port)) return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    // A throwing constructor does not run the destructor, so the child is stopped here.
    stop();
    throw std::runtime_error("SquidProxy: squid did not accept connections\n" +
                             tail(readOrEmpty(m_work.file("cache.log")), 2000));
}

void SquidProxy::stop() {
    // A pid of -1 means nothing runs, so a second call does nothing.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    // waitpid returns 0 while the child lives; a reap or an error ends the loop.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    m_pid = -1;
}

std::string SquidProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string SquidProxy::url(const std::string& user, const std::string& password) const {
    return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(m_port);
}

std::string SquidProxy::accessLog() const {
    return readOrEmpty(m_work.file("access.log"));
}

bool SquidProxy::tunnelled(unsigned short serverPort) const {
    // The blanks around the address keep port 80 from matching a tunnel to 8080.
    const std::string target = " CONNECT 127.0.0.1:" + std::to_string(serverPort) + " ";
    return waitForLine([this] { return accessLog(); },
                       [&](const std::string& line) {
                           return line.find("TCP_TUNNEL/200 ") != std::string::npos &&
                                  line.find(target) != std::string::npos;
                       });
}

bool SquidProxy::refusedWith407() const {
    return waitForLine([this] { return accessLog(); },
                       [](const std::string& line) {
                           // Matches any refused CONNECT, whatever its target port.
                           return line.find("/407 ") != std::string::npos &&
                                  line.find(" CONNECT ") != std::string::npos;
                       });
}

}  // namespace vexa::test
