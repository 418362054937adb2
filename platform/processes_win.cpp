// The Windows side of platform/processes.h: Tool Help for what runs,
// CreateProcessW for starting. A Windows account is a SID, not a number:
// userId is currentUserId() for a process that runs as this process's user
// SID and -1 for every other (or one whose token cannot be read).
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>

#include "platform/processes.h"
#include "platform/win_common.h"

namespace Vexa::platform {
namespace {

using win::Handle;
using win::narrow;
using win::own;
using win::widen;

// Whether the process runs as this process's user.
bool runsAsUs(DWORD pid) {
    const std::vector<BYTE>& ours = win::currentUserSid();
    if (ours.empty()) return false;
    const Handle process = own(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return false;
    const Handle tokenOwner(token);
    std::vector<BYTE> theirs = win::tokenUser(token);
    return !theirs.empty() && ::EqualSid(theirs.data(), const_cast<BYTE*>(ours.data()));
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it is empty or holds a blank or quote, a quote escaped with a
// backslash, and backslashes doubled where they come before a quote.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == argument.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += argument[i];
    }
    line += L'"';
}

int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MARKED_INVALID:
        case ERROR_BAD_FORMAT:
            return ENOEXEC;
        case ERROR_SHARING_VIOLATION:
            return ETXTBSY;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EINVAL;
    }
}

}  // namespace

std::vector<ProcessInfo> listProcesses() {
    std::vector<ProcessInfo> processes;
    const Handle snapshot = own(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return processes;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == 0) continue;  // the idle process
        ProcessInfo info;
        info.pid = int(entry.th32ProcessID);
        info.executableName = narrow(entry.szExeFile, wcslen(entry.szExeFile));
        // Windows keeps no separate process name: the started file's name.
        info.commandName = info.executableName;
        if (runsAsUs(entry.th32ProcessID)) info.userId = currentUserId();
        if (info.executableName.empty()) continue;
        processes.push_back(std::move(info));
    }
    std::sort(processes.begin(), processes.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return processes;
}

long currentUserId() {
    // The last part of the user's SID (its relative identifier): a number
    // that stands for this user in ProcessInfo::userId.
    const std::vector<BYTE>& sid = win::currentUserSid();
    if (sid.empty()) return 0;
    PSID p = const_cast<BYTE*>(sid.data());
    const UCHAR count = *::GetSidSubAuthorityCount(p);
    return count == 0 ? 0 : long(*::GetSidSubAuthority(p, count - 1));
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory, int* error) {
    const auto fail = [&](int reason) {
        if (error) *error = reason;
        return false;
    };
    const std::wstring file = widen(program);
    const std::wstring folder = widen(workingDirectory);
    if (file.empty() || (!workingDirectory.empty() && folder.empty())) return fail(EINVAL);
    if (!folder.empty()) {
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return fail(ENOENT);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(ENOTDIR);
    }
    std::wstring line;
    appendQuoted(line, file);
    for (const std::string& argument : arguments) {
        line += L' ';
        appendQuoted(line, widen(argument));
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    // No handle inherited, no console of ours shared (so no Ctrl+C of ours
    // reaches it), a process group of its own: it lives on its own, and a
    // Windows process leaves nothing to reap.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    for (int attempt = 0;; ++attempt) {
        if (::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                             folder.empty() ? nullptr : folder.c_str(), &startup, &started))
            break;
        const DWORD reason = ::GetLastError();
        // Another process still writes the file: once more, a moment later.
        if (reason != ERROR_SHARING_VIOLATION || attempt > 0) return fail(errnoOf(reason));
        ::Sleep(100);
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    if (error) *error = 0;
    return true;
}

bool enableDebugPrivilege() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    const Handle owner(token);
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &privileges.Privileges[0].Luid))
        return false;
    // Succeeds without the privilege too; ERROR_NOT_ALL_ASSIGNED tells.
    return ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
           ::GetLastError() == ERROR_SUCCESS;
}

}  // namespace Vexa::platform
