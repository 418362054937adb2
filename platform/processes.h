#pragma once
// Processes of the machine: what runs, and starting programs that live on
// their own.

#include <string>
#include <vector>

namespace Vexa::platform {

// One running process as the system records it.
struct ProcessInfo {
    int pid = 0;
    // File name of the program file (basename of /proc/<pid>/exe, without
    // the " (deleted)" the kernel adds once the file is gone or replaced);
    // empty when it cannot be read (another user's process, kernel thread).
    std::string executableName;
    // The user the process runs as (owner of /proc/<pid>); -1 when unknown.
    long userId = -1;
    // The process's own name (/proc/<pid>/comm: the started file's name, at
    // most 15 bytes, or what the process set); empty when unreadable.
    std::string commandName;
};

// Every process of the machine in ascending pid order, the caller's own
// included. Processes that ended (zombies), vanished while being read, or
// whose names both cannot be read are left out. Empty when /proc cannot be
// listed.
std::vector<ProcessInfo> listProcesses();

// Starts the program file `program` (a path, not looked up in PATH; a
// relative path is taken from the caller's current folder) with
// argv = [program, arguments...] in `workingDirectory`. The program runs
// detached: in a session of its own, with default signal handling, only the
// standard descriptors inherited, and re-parented before this returns, so it
// outlives the caller and leaves nothing to reap. True once the program
// file has been executed; false when the folder cannot be entered or the
// file cannot be executed (nothing runs then), with the reason as an errno
// value in *error when given (0 on success). A file that is still open for
// writing somewhere (ETXTBSY) is tried once more after a moment.
// The user this process runs as (its real user id).
long currentUserId();

[[nodiscard]] bool spawnDetached(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& workingDirectory, int* error = nullptr);

// Windows lets an administrator's process enable its debug privilege; POSIX
// has nothing to enable. Succeeds and does nothing.
bool enableDebugPrivilege();

}  // namespace Vexa::platform
