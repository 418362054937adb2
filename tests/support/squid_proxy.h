#pragma once
// The real squid as an HTTP proxy on 127.0.0.1, for tests of the client
// behind one: it only tunnels (CONNECT), so TLS stays between the client and
// the test server and is verified as always.
//
//   SquidProxy proxy;                        // or SquidProxy proxy("alice", "secret");
//   setenv("https_proxy", proxy.url().c_str(), 1);
//   ... a request to nginx or the script server ...
//   EXPECT_EQ(proxy.tunnels(), 1u);

#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vexa::test {

// Starts /usr/sbin/squid (package squid) in the foreground as a child of
// the test, never as a system service: its configuration, pid file, logs
// and password file live in a private temporary folder; it listens on
// 127.0.0.1 and a free port, caches nothing, and lets clients on this
// machine tunnel to any port. With a user name it asks for basic
// authentication (/usr/lib/squid/basic_ncsa_auth) and answers 407 to
// anyone who gives no password or a wrong one.
// The constructor returns once squid accepts connections (polled); it throws
// std::runtime_error with the log's tail when squid does not start. The
// destructor stops it by its pid. Create and destroy it on one thread.
class SquidProxy {
public:
    static constexpr const char* kSquidBinary = "/usr/sbin/squid";
    static constexpr const char* kBasicAuthHelper = "/usr/lib/squid/basic_ncsa_auth";

    // True when squid (and, for authentication, its helper) can be run.
    static bool available();

    SquidProxy();
    SquidProxy(const std::string& user, const std::string& password);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    unsigned short port() const { return m_port; }
    // "http://127.0.0.1:<port>", or with "user:password@" before the host.
    std::string url() const;
    std::string url(const std::string& user, const std::string& password) const;

    // squid's access log (empty when none yet); one line per request, a
    // tunnel as "... TCP_TUNNEL/200 ... CONNECT 127.0.0.1:<port> <user> ...",
    // written when the tunnel closes.
    std::string accessLog() const;
    // Whether a tunnel to the server at serverPort was made (a 200 to its
    // CONNECT), or a CONNECT was refused with 407; each waits for the line
    // (up to 30 s, a hang guard only: squid logs a tunnel once it closes).
    bool tunnelled(unsigned short serverPort) const;
    bool refusedWith407() const;

private:
    void start(const std::string& user, const std::string& password);
    bool launch();
    void stop();

    TempDir m_work{"vexa-squid-"};
    pid_t m_pid = -1;
    unsigned short m_port = 0;
};

}  // namespace vexa::test
