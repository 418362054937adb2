// What a detached program takes along from its starter: nothing but the
// standard descriptors, no ignored or blocked signal, no session.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using vexa::test::TempDir;

TEST(SpawnDetached, TakesAlongOnlyTheStandardDescriptorsAndNoSignalState) {
    TempDir dir;
    const std::string held = dir.write("held-open.txt", "x");
    const std::string script =
        dir.write("probe.exe",
                  "#!/bin/sh\n"
                  // The signal state is read by the shell itself before it
                  // starts any child: while waiting for one, the shell
                  // briefly blocks every signal and afterwards clears its mask.
                  "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";;\n"
                  "  esac; done < /proc/$$/status > signals.tmp\n"
                  "{ cat signals.tmp; ls -l /proc/$$/fd;\n"
                  "  echo \"session $(cut -d' ' -f6 /proc/$$/stat) pid $$\"; } > report.tmp 2>&1\n"
                  "mv report.tmp report.txt\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

    // A descriptor opened without close-on-exec, an ignored and a blocked
    // signal: all of it stays with the starter.
    const int descriptor = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 3);
    struct sigaction ignore {};
    struct sigaction previousAction {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previousAction);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    const bool started = Vexa::platform::spawnDetached(script, {}, dir.path());
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGUSR1, &previousAction, nullptr);
    ::close(descriptor);
    ASSERT_TRUE(started);

    // The probe ends by itself; wait for its report however long it takes.
    while (::access(dir.file("report.txt").c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string report = dir.read("report.txt");
    EXPECT_EQ(report.find(held), std::string::npos) << report;
    EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
    // glibc's posix_spawn leaves its own two internal signals (32 and 33,
    // below the SIGRTMIN programs see) ignored; none of the program's.
    const size_t ignored = report.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << report;
    const unsigned long long mask = std::stoull(report.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & ~0x180000000ULL, 0u) << report;
    const size_t session = report.find("session ");
    ASSERT_NE(session, std::string::npos) << report;
    const std::string ids = report.substr(session + 8);
    const std::string sessionId = ids.substr(0, ids.find(' '));
    EXPECT_EQ(ids.substr(ids.find("pid ") + 4, sessionId.size() + 1), sessionId + "\n") << report;
}

}  // namespace
