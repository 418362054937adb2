// The Windows side of platform/files.h. Paths are UTF-8 inside and UTF-16 at
// every call (the W functions only); "/" and "\" both separate. Handles
// that the header hands out as ints (a held folder, a lock, a file open for
// writing) are C runtime descriptors over the Windows handle.
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "platform/files.h"
#include "platform/win_common.h"

namespace Vexa::platform {

namespace {

using win::Handle;
using win::narrow;
using win::own;

// How long a sharing violation (a virus scanner or indexer that opened a
// fresh file) is waited out before it counts as a failure.
constexpr ULONGLONG kSharingRetryMs = 5000;
constexpr DWORD kSharingRetryStepMs = 100;

std::wstring widePath(const std::string& path) {
    return win::widen(path);
}

// A relative name as the system's own calls take it: "\" between parts.
std::wstring wideRelative(const std::string& relative) {
    std::wstring wide = widePath(relative);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

// Paths reach the core with '/' between their parts, as on Linux (the
// core splits and joins on kPathSeparator); Windows takes either.
std::string forward(std::string path) {
    std::replace(path.begin(), path.end(), '\\', kPathSeparator);
    return path;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Windows counts 100 ns from 1601; files.h counts nanoseconds from 1970.
int64_t unixNs(int64_t windowsTicks) {
    return (windowsTicks - 116444736000000000LL) * 100;
}

int64_t ticksOf(const FILETIME& t) {
    return int64_t(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime);
}

// The identity of an open handle; false unless it is a regular file (no
// folder, no link or other reparse point, no device).
bool identityOf(HANDLE h, FileIdentity& id) {
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    id.device = info.dwVolumeSerialNumber;
    id.inode = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id.size = int64_t(uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    id.modifiedNs = unixNs(ticksOf(info.ftLastWriteTime));
    id.changedNs = unixNs(basic.ChangeTime.QuadPart);
    return true;
}

// Which file or folder a handle is, and its attributes.
struct Where {
    DWORD volume = 0;
    uint64_t index = 0;
    DWORD attributes = 0;
    bool operator==(const Where& o) const { return volume == o.volume && index == o.index; }
};

bool whereOf(HANDLE h, Where& where) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!h || !::GetFileInformationByHandle(h, &info)) return false;
    where.volume = info.dwVolumeSerialNumber;
    where.index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    where.attributes = info.dwFileAttributes;
    return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens without following a link or junction at the path.
Handle openExisting(const std::string& path, DWORD access, DWORD share = kShareAll) {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return nullptr;
    return own(::CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Opens what the path leads to, links followed.
Handle openFollowing(const std::string& path, DWORD access) {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return nullptr;
    return own(::CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A folder held so that it cannot be renamed or removed (no FILE_SHARE_DELETE)
// and never through a link or junction at its own name. Empty when the path
// is no such folder.
Handle holdFolder(const std::string& path) {
    Handle h = openExisting(
        path,
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE);
    Where where;
    if (!h || !whereOf(h.get(), where) || !(where.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (where.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return nullptr;
    return h;
}

// A C runtime descriptor owning the handle; -1 (and the handle closed) when
// none can be made.
int descriptorOf(Handle h) {
    if (!h) return -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_BINARY);
    if (fd >= 0) (void)h.release();
    return fd;
}

HANDLE handleOf(int fd) {
    if (fd < 0) return nullptr;
    const intptr_t h = ::_get_osfhandle(fd);
    return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);
}

// The path a handle's file or folder has now, without the "\\?\" prefix.
std::string finalPath(HANDLE h) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), DWORD(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n + 1);
    }
    if (buffer.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        return forward("\\\\" + narrow(buffer.substr(8)));
    if (buffer.compare(0, 4, L"\\\\?\\") == 0) return forward(narrow(buffer.substr(4)));
    return forward(narrow(buffer));
}

std::string randomSuffix() {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937 generator{std::random_device{}() ^ ::GetCurrentProcessId() ^
                                  static_cast<unsigned>(::GetTickCount64())};
    std::string s(6, 'X');
    for (char& c : s) c = kLetters[generator() % (sizeof kLetters - 1)];
    return s;
}

bool writeAll(HANDLE h, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        DWORD written = 0;
        const DWORD chunk = DWORD(std::min<size_t>(size - done, 1u << 30));
        if (!::WriteFile(h, data + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

// Moves `from` over `to` with `move` (which replaces an existing target and
// returns a Windows error, 0 on success), the Windows way for a target in
// use: a running program or an open file cannot be overwritten, but it can
// be renamed aside ("<to>.vexa-old-XXXXXX", removed now when it can be, else
// by a later run through removeTemporaryCopies) to make room. A sharing
// violation is retried for a few seconds. The error of the last attempt;
// `to` is then as it was.
struct Mover {
    std::function<DWORD(const std::string& from, const std::string& to)> move;
    std::function<void(const std::string& path)> remove;
};

DWORD replaceTarget(const Mover& mover, const std::string& from, const std::string& to) {
    const ULONGLONG deadline = ::GetTickCount64() + kSharingRetryMs;
    for (;;) {
        DWORD error = mover.move(from, to);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            const std::string aside = to + kAsideSuffix + "-" + randomSuffix();
            const DWORD asideError = mover.move(to, aside);
            if (asideError == ERROR_SUCCESS) {
                error = mover.move(from, to);
                if (error == ERROR_SUCCESS) {
                    mover.remove(aside);
                    return ERROR_SUCCESS;
                }
                (void)mover.move(aside, to);
            } else if (asideError == ERROR_SHARING_VIOLATION) {
                error = asideError;  // held without FILE_SHARE_DELETE: wait for it
            }
        }
        if (error != ERROR_SHARING_VIOLATION || ::GetTickCount64() >= deadline) return error;
        ::Sleep(kSharingRetryStepMs);
    }
}

DWORD moveByPath(const std::string& from, const std::string& to) {
    const std::wstring f = widePath(from), t = widePath(to);
    if (f.empty() || t.empty()) return ERROR_INVALID_NAME;
    return ::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : ::GetLastError();
}

void deleteQuietly(const std::string& path) {
    const std::wstring wide = widePath(path);
    if (!wide.empty()) (void)::DeleteFileW(wide.c_str());
}

std::vector<std::string>& arguments() {
    static std::vector<std::string> args;
    return args;
}

std::string environmentVariable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(name, value.data(), DWORD(value.size()));
        if (n == 0) return {};
        if (n < value.size()) return narrow(value.substr(0, n));
        value.resize(n);
    }
}

std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string result;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)))
        result = narrow(path, wcslen(path));
    ::CoTaskMemFree(path);
    return result;
}

bool isAbsolute(const std::string& path) {
    return (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
            path[1] == ':' && isSeparator(path[2])) ||
           (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]));
}

// The parts of a relative path, "." and empty ones left out; false when one
// is "..", which could lead out of the folder.
bool splitRelative(const std::string& relative, std::vector<std::string>& parts) {
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = start;
        while (end < relative.size() && !isSeparator(relative[end])) ++end;
        const std::string part = relative.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return true;
}

}  // namespace

void setProcessArguments(int argc, char** argv) {
    // The wide command line: argv is in the ANSI code page, which cannot
    // hold every file name.
    int count = 0;
    std::unique_ptr<LPWSTR, win::LocalRelease> wide;
    wide.reset(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (wide && count == argc) {
        arguments().clear();
        for (int i = 0; i < count; ++i)
            arguments().push_back(narrow(wide.get()[i], wcslen(wide.get()[i])));
        return;
    }
    arguments().assign(argv, argv + argc);
}

std::string modulePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return forward(narrow(buffer.substr(0, n)));
        buffer.resize(buffer.size() * 2);
    }
}

std::string commandLine() {
    std::string line;
    const auto& args = arguments();
    for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1) line += ' ';
        line += args[i];
    }
    return line;
}

bool pathExists(const std::string& path) {
    return bool(openFollowing(path, FILE_READ_ATTRIBUTES));
}

bool isDirectory(const std::string& path) {
    Where where;
    return whereOf(openFollowing(path, FILE_READ_ATTRIBUTES).get(), where) &&
           (where.attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isRegularFile(const std::string& path) {
    const Handle h = openFollowing(path, FILE_READ_ATTRIBUTES);
    Where where;
    return h && ::GetFileType(h.get()) == FILE_TYPE_DISK && whereOf(h.get(), where) &&
           !(where.attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool deleteFile(const std::string& path) {
    const std::wstring wide = widePath(path);
    return !wide.empty() && ::DeleteFileW(wide.c_str());
}

bool moveFile(const std::string& from, const std::string& to) {
    return moveByPath(from, to) == ERROR_SUCCESS;
}

bool createDirectory(const std::string& path) {
    const std::wstring wide = widePath(path);
    return !wide.empty() && ::CreateDirectoryW(wide.c_str(), nullptr);
}

bool createDirectories(const std::string& path, std::string* error) {
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::u8path(path), code);
    if (isDirectory(path)) return true;
    if (error) *error = code ? code.message() : "not a folder";
    return false;
}

bool removeEmptyFolder(const std::string& path) {
    const std::wstring wide = widePath(path);
    return !wide.empty() && ::RemoveDirectoryW(wide.c_str());
}

std::string makePrivateFolder() {
    // The temporary folder under the user's profile is the user's alone;
    // a folder made in it inherits that.
    std::wstring temp(MAX_PATH + 1, L'\0');
    const DWORD n = ::GetTempPathW(DWORD(temp.size()), temp.data());
    if (n == 0 || n >= temp.size()) return {};
    const std::string base = narrow(temp.substr(0, n));
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = inFolder(base, "vexa-" + randomSuffix());
        if (createDirectory(path)) return path;
    }
    return {};
}

std::string parentFolder(const std::string& path) {
    return forward(std::filesystem::u8path(path).parent_path().u8string());
}

bool pathMissing(const std::string& path) {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return false;
    if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool truncateFile(const std::string& path) {
    const Handle h = openFollowing(path, GENERIC_WRITE);
    return h && ::SetEndOfFile(h.get());
}

bool endsWithSeparator(const std::string& path) {
    return !path.empty() && isSeparator(path.back());
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + (endsWithSeparator(folder) ? "" : "/") + name;
}

std::string appendPath(const std::string& folder, const std::string& relative) {
    if (folder.empty()) return relative;
    if (relative.empty()) return folder;
    const bool folderEnds = folder.back() == kPathSeparator;
    const bool relativeStarts = relative.front() == kPathSeparator;
    if (folderEnds && relativeStarts) return folder + relative.substr(1);
    if (folderEnds || relativeStarts) return folder + relative;
    return folder + kPathSeparator + relative;
}

std::string homeDirectory() {
    if (std::string profile = environmentVariable(L"USERPROFILE"); !profile.empty())
        return forward(profile);
    return forward(knownFolder(FOLDERID_Profile));
}

std::string userStateFolder() {
    std::string base = environmentVariable(L"LOCALAPPDATA");
    if (base.empty()) base = knownFolder(FOLDERID_LocalAppData);
    if (base.empty()) return {};
    const std::string folder = forward(base) + "/Vexa";
    if (isDirectory(folder)) return folder;
    return createDirectories(folder) ? folder : std::string();
}

std::string absolutePath(const std::string& typed) {
    if (typed.empty()) return typed;
    const std::string path = forward(typed);
    if (path[0] == '~' && (path.size() == 1 || isSeparator(path[1])))
        return homeDirectory() + path.substr(1);
    if (isAbsolute(path)) return path;
    std::wstring cwd(MAX_PATH, L'\0');
    DWORD n = ::GetCurrentDirectoryW(DWORD(cwd.size()), cwd.data());
    if (n >= cwd.size()) {
        cwd.resize(n);
        n = ::GetCurrentDirectoryW(DWORD(cwd.size()), cwd.data());
    }
    if (n == 0 || n >= cwd.size()) return path;
    return appendPath(forward(narrow(cwd.substr(0, n))), path);
}

bool makeExecutable(const std::string& path) {
    (void)path;  // Windows runs a program by its contents; there is no mode bit.
    return true;
}

bool looksExecutable(const std::string& path) {
    const Handle h = openExisting(path, GENERIC_READ);
    char head[2] = {};
    DWORD got = 0;
    return h && ::ReadFile(h.get(), head, sizeof head, &got, nullptr) && got == 2 &&
           head[0] == 'M' && head[1] == 'Z';
}

bool copyFileReplacing(const std::string& from, const std::string& to) {
    const std::string temporary = copyBeside(from, to);
    if (temporary.empty()) return false;
    if (replaceTarget({moveByPath, deleteQuietly}, temporary, to) == ERROR_SUCCESS) return true;
    deleteQuietly(temporary);
    return false;
}

std::string copyBeside(const std::string& from, const std::string& to) {
    const Handle in = openExisting(from, GENERIC_READ);
    FileIdentity source;
    if (!in || !identityOf(in.get(), source)) return {};
    // A fresh name of our own, created exclusively: whatever someone put
    // beside the target is never written through.
    std::string temporary;
    Handle out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        temporary = to + kCopySuffix + "-" + randomSuffix();
        const std::wstring wide = widePath(temporary);
        if (wide.empty()) return {};
        out = own(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out && ::GetLastError() != ERROR_FILE_EXISTS) return {};
    }
    if (!out) return {};
    bool ok = true;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(in.get(), buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (!writeAll(out.get(), buffer.data(), got)) {
            ok = false;
            break;
        }
    }
    ok = ok && ::FlushFileBuffers(out.get());
    out.reset();
    if (ok) return temporary;
    deleteQuietly(temporary);
    return {};
}

bool isTemporaryCopyName(const std::string& name) {
    // "<name>.vexa-copy-XXXXXX", and "<name>.vexa-old-XXXXXX" that a file in
    // use was renamed to.
    for (const char* suffix : {kCopySuffix, kAsideSuffix}) {
        const std::string infix = std::string(suffix) + "-";
        const size_t at = name.rfind(infix);
        if (at != std::string::npos && at > 0 && name.size() == at + infix.size() + 6) return true;
    }
    return false;
}

namespace {

// Calls visit(path, attributes) for every entry below folder, depth first
// (a folder's entries before the folder); never enters a link or junction.
void walk(const std::wstring& folder,
          const std::function<void(const std::wstring& path, DWORD attributes)>& visit) {
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::pair<std::wstring, DWORD>> entries;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") entries.emplace_back(name, entry.dwFileAttributes);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    for (const auto& [name, attributes] : entries) {
        const std::wstring path = folder + L"\\" + name;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // Held while it is walked, so it cannot be swapped for another.
            const Handle held = holdFolder(narrow(path));
            if (held) walk(path, visit);
        }
        visit(path, attributes);
    }
}

}  // namespace

int removeTemporaryCopies(const std::string& root) {
    const Handle held = holdFolder(root);
    if (!held) return 0;
    int removed = 0;
    walk(widePath(root), [&](const std::wstring& path, DWORD attributes) {
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return;
        const std::wstring name = path.substr(path.rfind(L'\\') + 1);
        // A renamed-aside program still running stays for a later run.
        if (isTemporaryCopyName(narrow(name)) && ::DeleteFileW(path.c_str())) ++removed;
    });
    return removed;
}

bool hasFreeSpaceFor(const std::string& folder, uint64_t bytes) {
    ULARGE_INTEGER available;
    const std::wstring wide = widePath(folder);
    // A volume that does not tell is given the benefit of the doubt: a write
    // that then fails still ends the copy cleanly.
    if (wide.empty() || !::GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr))
        return true;
    return available.QuadPart >= bytes;
}

int acquireLock(const std::string& path) {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Handle h = own(::CreateFileW(
            wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        FileIdentity locked, named;
        if (!h || !identityOf(h.get(), locked)) return -1;
        OVERLAPPED at = {};
        if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                          &at))
            return -1;
        // A holder may have removed the file between our open and the lock:
        // the lock then sits on a file nobody else can find.
        if (regularFileIdentity(path, named) && named.device == locked.device &&
            named.inode == locked.inode)
            return descriptorOf(std::move(h));
    }
    return -1;
}

void releaseLock(int handle) {
    if (handle >= 0) ::_close(handle);
}

void releaseAndRemoveLock(int handle, const std::string& path) {
    if (handle < 0) return;
    // Removed while still held, so no one can have locked it meanwhile.
    deleteQuietly(path);
    ::_close(handle);
}

bool createNewFile(const std::string& path, const std::string& bytes, unsigned mode) {
    (void)mode;  // Windows files have no mode bits; the folder's access list applies.
    const std::wstring wide = widePath(path);
    if (wide.empty()) return false;
    Handle h = own(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return false;
    const bool ok = writeAll(h.get(), bytes.data(), bytes.size());
    h.reset();
    if (!ok) deleteQuietly(path);
    return ok;
}

bool replaceFileWhole(const std::string& path, const std::string& bytes, unsigned mode) {
    const std::string temporary = path + kReplacingSuffix;
    deleteQuietly(temporary);
    {
        const std::wstring wide = widePath(temporary);
        if (wide.empty()) return false;
        Handle file = own(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        (void)mode;
        if (!file) return false;
        if (!writeAll(file.get(), bytes.data(), bytes.size()) || !::FlushFileBuffers(file.get())) {
            file.reset();
            deleteQuietly(temporary);
            return false;
        }
    }
    if (moveByPath(temporary, path) == ERROR_SUCCESS) return true;
    deleteQuietly(temporary);
    return false;
}

bool readRegularFile(const std::string& path,
                     const std::function<bool(const char* data, size_t size)>& sink,
                     FileIdentity& opened) {
    const Handle file = openExisting(path, GENERIC_READ);
    if (!file || !identityOf(file.get(), opened)) return false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), DWORD(buffer.size()), &got, nullptr))
            return false;
        if (got == 0) return true;
        if (!sink(buffer.data(), size_t(got))) return false;
    }
}

bool readRegularFile(const std::string& path,
                     const std::function<bool(const char* data, size_t size)>& sink) {
    FileIdentity ignored;
    return readRegularFile(path, sink, ignored);
}

bool regularFileIdentity(const std::string& path, FileIdentity& identity) {
    const Handle file = openExisting(path, FILE_READ_ATTRIBUTES);
    return file && identityOf(file.get(), identity);
}

int64_t wallClockNs() {
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    return unixNs(ticksOf(now));
}

MappedFile::MappedFile(const std::string& path) {
    const Handle file = openExisting(path, GENERIC_READ);
    FileIdentity id;
    if (!file || !identityOf(file.get(), id)) return;
    if (id.size == 0) {
        m_ok = true;
        return;
    }
    const Handle mapping =
        own(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return;
    m_data = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!m_data) return;
    m_size = size_t(id.size);
    m_ok = true;
}

MappedFile::~MappedFile() {
    if (m_data) ::UnmapViewOfFile(m_data);
}

bool hasLinkBelow(const std::string& base, const std::string& relative) {
    std::vector<std::string> parts;
    if (!splitRelative(relative, parts)) return true;
    std::string path = base;
    for (const std::string& part : parts) {
        path = appendPath(path, part);
        const std::wstring wide = widePath(path);
        const DWORD attributes =
            wide.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return false;  // nothing further exists
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
    }
    return false;
}

namespace {

// The accounts that may own or change folders on the way: the user, the
// Administrators group, SYSTEM and TrustedInstaller.
bool trustedSid(PSID sid) {
    if (!sid || !::IsValidSid(sid)) return false;
    const std::vector<BYTE>& user = win::currentUserSid();
    if (!user.empty() && ::EqualSid(sid, const_cast<BYTE*>(user.data()))) return true;
    if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        ::IsWellKnownSid(sid, WinLocalSystemSid))
        return true;
    // NT SERVICE\TrustedInstaller.
    static const std::string kTrustedInstaller =
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return false;
    const bool trusted = narrow(text, wcslen(text)) == kTrustedInstaller;
    ::LocalFree(text);
    return trusted;
}

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::string result = narrow(text, wcslen(text));
    ::LocalFree(text);
    return result;
}

// Rights that let an account change a folder or what it holds.
constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Of those, the ones that only add new entries (FILE_ADD_FILE,
// FILE_ADD_SUBDIRECTORY): a drive's root grants them to every signed-in
// user, as a sticky folder does on POSIX; they cannot touch an entry
// that is there.
constexpr DWORD kAddRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// Why an account besides the trusted ones owns or may change the folder
// held by h (adding entries allowed when `addingAllowed`); empty when none.
std::string securityReason(HANDLE h, bool addingAllowed) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return "its owner and access list cannot be read";
    const std::unique_ptr<void, win::LocalRelease> release(descriptor);
    return win::accessReason(owner, dacl, addingAllowed);
}

}  // namespace

std::string win::accessReason(PSID owner, PACL dacl, bool addingAllowed) {
    if (!trustedSid(owner)) return "it belongs to another account (" + sidText(owner) + ")";
    if (!dacl) return "it has no access list, so every account may change it";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Only for what is created inside later: not a right on the folder.
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        DWORD rights = allowed->Mask & kChangeRights;
        if (addingAllowed) rights &= ~kAddRights;
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (rights != 0 && !trustedSid(sid))
            return "its access list lets another account (" + sidText(sid) + ") change it";
    }
    return {};
}

std::string foreignFolderReason(const std::string& path) {
    if (pathMissing(path)) return {};  // made by us, later
    const Handle h = openFollowing(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (!h) return "it cannot be opened";
    return securityReason(h.get(), false);
}

std::string unsafeChainReason(const std::string& path) {
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
        !isSeparator(path[2]))
        return path + ": not an absolute path on a drive";
    std::vector<std::string> parts;
    if (!splitRelative(path.substr(3), parts)) return path + ": it leads up with \"..\"";
    std::string prefix = path.substr(0, 2) + kPathSeparator;
    for (size_t i = 0; i <= parts.size(); ++i) {
        if (i > 0) prefix += (endsWithSeparator(prefix) ? "" : "/") + parts[i - 1];
        const Handle h = openExisting(prefix, READ_CONTROL | FILE_READ_ATTRIBUTES);
        if (!h) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
            return prefix + ": it cannot be opened (error " + std::to_string(error) + ")";
        }
        Where where;
        if (!whereOf(h.get(), where)) return prefix + ": it cannot be examined";
        if (where.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return prefix + ": it is a link or junction";
        if (!(where.attributes & FILE_ATTRIBUTE_DIRECTORY)) return prefix + ": it is not a folder";
        if (std::string why = securityReason(h.get(), true); !why.empty())
            return prefix + ": " + why;
    }
    return {};
}

std::string pathForRecords(const std::string& path) {
    // heldPath is the folder's own path on Windows: nothing to translate.
    return path;
}

FolderPin::~FolderPin() {
    release();
}

bool FolderPin::pin(const std::string& path) {
    release();
    handle = descriptorOf(holdFolder(path));
    return handle >= 0;
}

void FolderPin::release() {
    if (handle >= 0) ::_close(handle);
    handle = -1;
}

bool FolderPin::leadsHere(const std::string& path) const {
    Where held, now;
    return handle >= 0 && whereOf(handleOf(handle), held) &&
           whereOf(openFollowing(path, FILE_READ_ATTRIBUTES).get(), now) && held == now;
}

bool FolderPin::holdsFile(const std::string& relative, const std::string& path) const {
    if (handle < 0) return false;
    const std::string base = heldPath();
    if (base.empty()) return false;
    std::vector<std::string> parts;
    if (!splitRelative(relative, parts)) return false;
    const Handle inside = openExisting(appendPath(base, relative), FILE_READ_ATTRIBUTES);
    const Handle there = openExisting(path, FILE_READ_ATTRIBUTES);
    if (!inside && !there) return true;
    FileIdentity a, b;
    return inside && there && identityOf(inside.get(), a) && identityOf(there.get(), b) &&
           a.device == b.device && a.inode == b.inode;
}

bool FolderPin::rename(const std::string& fromRelative, const std::string& toRelative) const {
    const HANDLE folder = handleOf(handle);
    const std::string base = heldPath();
    if (!folder || base.empty()) return false;
    // The held folder cannot be renamed or removed while held, so its path
    // opens the entry inside it; the new name is given relative to the
    // folder's handle itself.
    const auto renameInside = [&](const std::string& from, const std::string& to) -> DWORD {
        std::vector<std::string> parts;
        if (!splitRelative(from, parts) || !splitRelative(to, parts)) return ERROR_INVALID_NAME;
        // With write access where the file allows it, to flush the new name.
        Handle file = openExisting(appendPath(base, from), DELETE | GENERIC_WRITE);
        if (!file) file = openExisting(appendPath(base, from), DELETE | SYNCHRONIZE);
        if (!file) return ::GetLastError();
        const auto renameTo = [&](HANDLE root, const std::wstring& name) -> DWORD {
            if (name.empty()) return ERROR_INVALID_NAME;
            const size_t nameBytes = name.size() * sizeof(wchar_t);
            std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
            auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
            info->ReplaceIfExists = TRUE;
            info->RootDirectory = root;
            info->FileNameLength = DWORD(nameBytes);
            std::memcpy(info->FileName, name.data(), nameBytes);
            return ::SetFileInformationByHandle(file.get(), FileRenameInfo, info,
                                                DWORD(buffer.size()))
                       ? ERROR_SUCCESS
                       : ::GetLastError();
        };
        DWORD error = renameTo(folder, wideRelative(to));
        // A system that takes no name relative to a folder handle (Wine 8)
        // gets the full name below the held folder, which cannot move
        // while it is held.
        if (error == ERROR_INVALID_PARAMETER)
            error = renameTo(nullptr, wideRelative(appendPath(base, to)));
        if (error != ERROR_SUCCESS) return error;
        // Write-through, as MoveFileEx's MOVEFILE_WRITE_THROUGH does it.
        (void)::FlushFileBuffers(file.get());
        return ERROR_SUCCESS;
    };
    const auto removeInside = [&](const std::string& relative) {
        deleteQuietly(appendPath(base, relative));
    };
    return replaceTarget({renameInside, removeInside}, fromRelative, toRelative) == ERROR_SUCCESS;
}

std::string FolderPin::heldPath() const {
    const HANDLE folder = handleOf(handle);
    return folder ? finalPath(folder) : std::string();
}

int FolderPin::openFolderInside(const std::string& relative, bool make) const {
    std::vector<std::string> parts;
    const std::string base = heldPath();
    if (base.empty() || !splitRelative(relative, parts)) return -1;
    // Each folder on the way stays held until the next one is, so none of
    // them can be swapped meanwhile.
    Handle at = holdFolder(base);
    std::string path = base;
    for (const std::string& part : parts) {
        if (!at) return -1;
        path = appendPath(path, part);
        if (make) (void)createDirectory(path);  // an existing one is opened below
        at = holdFolder(path);
    }
    return descriptorOf(std::move(at));
}

int FolderPin::openForWriting(const std::string& relative, bool truncate, unsigned mode) const {
    (void)mode;  // the folder's access list applies
    std::vector<std::string> parts;
    if (!splitRelative(relative, parts) || parts.empty()) return -1;
    const std::string name = parts.back();
    parts.pop_back();
    std::string folderRelative;
    for (const std::string& part : parts) folderRelative = appendPath(folderRelative, part);
    const int folder = openFolderInside(folderRelative, false);
    if (folder < 0) return -1;
    const std::string folderPath = finalPath(handleOf(folder));
    const std::wstring wide = widePath(appendPath(folderPath, name));
    Handle file;
    if (!folderPath.empty() && !wide.empty())
        file = own(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ::_close(folder);
    FileIdentity id;
    if (!file || !identityOf(file.get(), id)) return -1;
    if (truncate && !::SetEndOfFile(file.get())) return -1;
    return descriptorOf(std::move(file));
}

bool FolderPin::writeFile(const std::string& relative, const std::string& bytes,
                          unsigned mode) const {
    const int fd = openForWriting(relative, true, mode);
    if (fd < 0) return false;
    const bool ok = writeAll(handleOf(fd), bytes.data(), bytes.size());
    return ::_close(fd) == 0 && ok;
}

bool FolderPin::pinInside(const FolderPin& folder, const std::string& relative) {
    const int inside = folder.openFolderInside(relative, true);
    release();
    handle = inside;
    return handle >= 0;
}

void restrictCreationMask() {
    // Nothing to do: what the program creates inherits its folder's access
    // list, and the folders it works in are checked to be the user's own.
}

namespace {

// Removes everything inside the folder (itself held while it is emptied).
int emptyHeldFolder(const std::wstring& folder) {
    int removed = 0;
    walk(folder, [&](const std::wstring& path, DWORD attributes) {
        // A link or junction is removed itself, never followed.
        const bool isFolder = attributes & FILE_ATTRIBUTE_DIRECTORY;
        if (attributes & FILE_ATTRIBUTE_READONLY)
            (void)::SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
        if (isFolder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) ++removed;
    });
    return removed;
}

}  // namespace

int emptyFolder(const std::string& folder) {
    const Handle held = holdFolder(folder);
    return held ? emptyHeldFolder(widePath(folder)) : 0;
}

namespace {
// Nothing or a regular file at the path, never a link or other reparse
// point: what a download may open there.
bool noLinkAt(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(widePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}
}  // namespace

bool openWithoutFollowing(std::filebuf& file, const std::string& path, std::ios::openmode mode) {
    // A filebuf cannot take a handle: the path is looked at first.
    if (!noLinkAt(path)) return false;
    return file.open(std::filesystem::path(widePath(path)), mode) != nullptr;
}

std::FILE* createForWriting(const std::string& path) {
    // The link itself is opened (and then refused), never what it leads to.
    HANDLE h =
        ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    FileIdentity id;
    if (!identityOf(h, id) || !::SetEndOfFile(h)) {
        ::CloseHandle(h);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "wb");
    if (!file) ::_close(fd);
    return file;
}

bool createFoldersBelow(const std::string& base, const std::string& relative) {
    FolderPin top, inside;
    return top.pin(base) && inside.pinInside(top, relative);
}

}  // namespace Vexa::platform
