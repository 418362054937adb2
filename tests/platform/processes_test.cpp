#include "platform/processes.h"
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <cstdlib>

#include "tests/platform/process_stub_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vexa::test;
using Vexa::platform::listProcesses;
using Vexa::platform::ProcessInfo;
using Vexa::platform::shellExecute;
using Vexa::platform::spawnDetached;

// Takes a fresh listing on every call and returns nullopt when the pid is absent, which is how
// ended processes show.
std::optional<ProcessInfo> findPid(int pid) {
    for (const ProcessInfo& p : listProcesses())
        if (p.pid == pid) return p;
    return std::nullopt;
}

TEST(SpawnDetached, PassesArgumentsAndFolderAndLeavesNothingToReap) {
    TempDir dir;
    const std::string program = installStub(dir.makeDir("program folder"), "stub.exe");
    const std::string work = dir.makeDir("work folder");

    // The empty argument must still arrive as its own argv entry, as the comparison below expects.
    ASSERT_TRUE(spawnDetached(program, {"KXStart", "two words", ""}, work));
    // The program has been re-parented already: no child of ours to wait for.
    errno = 0;
    // With WNOHANG, waitpid(-1) returning -1 with ECHILD means the process has no children at all;
    // an ended but unreaped child would make it return a pid instead.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    const auto report = waitForReport(work);
    ASSERT_TRUE(report);
    // realFolder resolves any symbolic links in the temporary path, since getcwd in the stub
    // reports the resolved form.
    EXPECT_EQ(report->cwd, realFolder(work));
    EXPECT_EQ(report->argv, (std::vector<std::string>{program, "KXStart", "two words", ""}));
    EXPECT_TRUE(stopStub(work, report->pid));
}

TEST(SpawnDetached, FailsWhenNothingCanRun) {
    TempDir dir;
    const std::string work = dir.makeDir("work");
    const std::string text = dir.write("text.exe", "not a program\n");
    ::chmod(text.c_str(), 0644);
    // The last case gets a program that can run, so only the missing working folder can cause its
    // failure.
    const std::string stub = installStub(dir.path(), "stub.exe");
    struct Case {
        const char* what;
        std::string program;
        std::string folder;
        int reason;  // the errno value reported
    } cases[] = {
        {"missing file", dir.file("missing.exe"), work, ENOENT},
        {"not executable", text, work, EACCES},
        {"a folder", work, work, EACCES},
        {"missing working folder", stub, dir.file("no such folder"), ENOENT},
    };
    for (const Case& c : cases) {
        int reason = 0;
        EXPECT_FALSE(spawnDetached(c.program, {"KXStart"}, c.folder, &reason)) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        // A missing report.txt confirms that nothing ran in the folder.
        EXPECT_NE(::access((c.folder + "/report.txt").c_str(), F_OK), 0) << c.what;
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ShellExecute, StartsWithOneArgumentInTheFolder) {
    TempDir dir;
    const std::string program = installStub(dir.path(), "ZOVovED.exe");
    const std::string first = dir.makeDir("first");
    const std::string second = dir.makeDir("second");

    // An argument containing blanks must arrive as one argv entry, and an empty one must add no
    // entry at all (see the check of none).
    ASSERT_TRUE(shellExecute(program, "VEXA_setup1 with blanks", first));
    ASSERT_TRUE(shellExecute(program, "", second));
    EXPECT_FALSE(shellExecute(dir.file("missing.exe"), "VEXA_setup1", first));

    const auto one = waitForReport(first);
    const auto none = waitForReport(second);
    ASSERT_TRUE(one && none);
    EXPECT_EQ(one->argv, (std::vector<std::string>{program, "VEXA_setup1 with blanks"}));
    EXPECT_EQ(one->cwd, realFolder(first));
    EXPECT_EQ(none->argv, (std::vector<std::string>{program}));
    EXPECT_TRUE(stopStub(first, one->pid));
    EXPECT_TRUE(stopStub(second, none->pid));
}

TEST(ListProcesses, NamesAProgramByItsFileEvenAfterTheFileIsGone) {
    TempDir dir;
    const std::string program = installStub(dir.path(), "VexaProbe.exe");
    // A process name of its own, so only the file name can match.
    ::setenv("VEXA_STUB_NAME", "renamed-probe", 1);
    // The variable is set only around the start, so the stub inherits it. It is unset before the
    // ASSERT, so a failed start does not leave it set for later tests.
    const bool started = spawnDetached(program, {}, dir.path());
    ::unsetenv("VEXA_STUB_NAME");
    ASSERT_TRUE(started);
    const auto report = waitForReport(dir.path());
    ASSERT_TRUE(report);

    auto running = findPid(report->pid);
    ASSERT_TRUE(running);
    // The file name and the process name differ here, so each field is shown to come from its own
    // source.
    EXPECT_EQ(running->executableName, "VexaProbe.exe");
    EXPECT_EQ(running->commandName, "renamed-probe");

    // The kernel now shows the link as ".../VexaProbe.exe (deleted)".
    ASSERT_EQ(::unlink(program.c_str()), 0);
    running = findPid(report->pid);
    ASSERT_TRUE(running);
    // Even though the link now carries the deleted suffix, the name must still be the bare file
    // name.
    EXPECT_EQ(running->executableName, "VexaProbe.exe");

    EXPECT_TRUE(stopStub(dir.path(), report->pid));
    EXPECT_FALSE(findPid(report->pid));
}

TEST(ListProcesses, NamesAScriptByItsProcessName) {
    TempDir dir;
    // The kernel runs /bin/sh for this file, so the process name comes from the script's file name
    // while executableName is the shell's. The script ends on its own after 2400 × 0.05 s = 120 s.
    const std::string script =
        dir.write("VexaScript.exe",
                  "#!/bin/sh\n"
                  "printf '%s\\n%s\\n' $$ \"$(pwd)\" > report.tmp && mv report.tmp report.txt\n"
                  "i=0; while [ ! -e stop ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n");
    ::chmod(script.c_str(), 0755);
    ASSERT_TRUE(spawnDetached(script, {}, dir.path()));
    const auto report = waitForReport(dir.path());
    ASSERT_TRUE(report);

    const auto running = findPid(report->pid);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->commandName, "VexaScript.exe");
    EXPECT_NE(running->executableName, "VexaScript.exe");  // the interpreter's file
    EXPECT_TRUE(stopStub(dir.path(), report->pid));
}

TEST(ListProcesses, IncludesTheCallerAndLeavesOutEndedProcesses) {
    const auto self = findPid(int(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->executableName.empty());

    // The child exits at once. The loop waits until /proc shows it ended, and listProcesses must
    // already leave it out before waitpid reaps it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Until it is reaped the ended child is a zombie in /proc.
    for (int i = 0; i < 3000 && processAlive(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(processAlive(child));
    EXPECT_FALSE(findPid(int(child)));
    ::waitpid(child, nullptr, 0);
}

}  // namespace

// A program written just before its start starts, even while other threads
// start programs of their own at the same moment: their short-lived
// intermediate processes must not hold our file open for writing.
TEST(SpawnDetached, AProgramJustWrittenStartsWhileOthersStartTheirs) {
    TempDir dir;
    std::atomic<bool> busy{true};
    std::thread others([&] {
        while (busy) (void)spawnDetached("/bin/true", {}, dir.path());
    });
    int failures = 0;
    int lastReason = 0;
    // Over 150 rounds, each script is kept open for writing for 1 ms while the other thread keeps
    // spawning. Starting it must then never fail, and lastReason keeps the latest failure's errno
    // so the message can name it.
    for (int i = 0; i < 150; ++i) {
        const std::string program = dir.file("program-" + std::to_string(i) + ".sh");
        const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        const std::string text = "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        // Open for writing while the other thread forks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(fd);
        int reason = 0;
        if (!spawnDetached(program, {}, dir.path(), &reason)) {
            ++failures;
            lastReason = reason;
        }
    }
    busy = false;
    others.join();
    EXPECT_EQ(failures, 0) << "last reason: " << std::strerror(lastReason);
}
