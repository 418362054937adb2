#pragma once
// The real nginx serving a folder over HTTPS on 127.0.0.1, for tests of the
// client against a real server.
//
//   TestCa ca; ScopedTrustStore store; store.install(ca.caCertFile());
//   TempDir site; site.write("pkg/a.bin", "...");
//   NginxServer nginx(site.path(), ca.server());
//   auto r = fetch(nginx.url("pkg/a.bin"), store.rootFolder());

#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

#include <sys/types.h>

#include <string>

namespace vexa::test {

// Starts /usr/sbin/nginx (package nginx-light) in the foreground as a child
// process with a configuration made from tools/nginx/vexa-nginx.conf.in:
// HTTPS only (HTTP/2 by ALPN, else HTTP/1.1) on 127.0.0.1 and a free port, the given root folder,
// certificate and key, strong ETags, byte ranges, If-Match and HEAD as nginx
// does them natively, "*.php" served as static text/plain. Its
// configuration, temp folders, pid file and logs live in a private temporary
// folder; it runs as root or as a normal user.
// The constructor returns once nginx accepts connections (polled, no fixed
// sleep); it retries another port when the chosen one was taken meanwhile and
// throws std::runtime_error, with the error log's tail, when nginx does not
// start. The destructor stops nginx by its pid (SIGTERM, waiting for it).
// Create and destroy it on one thread (the child is told to end when the
// thread that started it ends); the accessors may be used from any thread.
class NginxServer {
public:
    static constexpr const char* kNginxBinary = "/usr/sbin/nginx";

    // True when kNginxBinary can be run (tests skip otherwise).
    static bool available();
    // The template in the source tree (VEXA_SOURCE_DIR/tools/nginx/...).
    static std::string defaultTemplate();

    NginxServer(const std::string& rootFolder, const CertFiles& cert,
                const std::string& templateFile = defaultTemplate());
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    unsigned short port() const { return m_port; }
    // "https://127.0.0.1:<port>/".
    std::string baseUrl() const;
    // "https://localhost:<port>/" (the test certificate names both).
    std::string localhostBaseUrl() const;
    // baseUrl() + path, path with or without a leading '/'.
    std::string url(const std::string& path) const;

    pid_t pid() const { return m_pid; }
    // Folder with nginx.conf, nginx.pid, error.log, access.log and temp/.
    const std::string& workDir() const { return m_work.path(); }
    // Contents of error.log (empty when none yet).
    std::string errorLog() const;

private:
    enum class StartResult { Running, PortTaken };
    StartResult start(const std::string& config);
    void stop();

    TempDir m_work{"vexa-nginx-"};
    pid_t m_pid = -1;
    unsigned short m_port = 0;
};

}  // namespace vexa::test
