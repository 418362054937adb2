// The Windows side of platform/files.h: so far only what the portable
// sources built for Windows need. Paths are UTF-8 inside and UTF-16 at
// every call (the W functions only).
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace Vexa::platform {

namespace {

struct HandleClose {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// INVALID_HANDLE_VALUE becomes an empty owner.
Handle own(HANDLE h) {
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Empty for text that is not UTF-8 (no Windows path is empty).
std::wstring widePath(const std::string& path) {
    if (path.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                           int(path.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(size_t(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), wide.data(),
                          size);
    return wide;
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

// Opens without following a link at the path.
Handle openExisting(const std::string& path, DWORD access) {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return nullptr;
    return own(::CreateFileW(
        wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

bool replaceFileWhole(const std::string& path, const std::string& bytes, unsigned mode) {
    (void)mode;  // Windows files have no mode bits; the folder's ACL applies.
    const std::wstring target = widePath(path);
    const std::wstring temporary = widePath(path + kReplacingSuffix);
    if (target.empty() || temporary.empty()) return false;
    ::DeleteFileW(temporary.c_str());
    {
        const Handle file = own(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
        size_t done = 0;
        bool ok = true;
        while (ok && done < bytes.size()) {
            DWORD written = 0;
            const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
            ok = ::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) &&
                 written > 0;
            done += written;
        }
        if (!ok || !::FlushFileBuffers(file.get())) {
            ::DeleteFileW(temporary.c_str());
            return false;
        }
    }
    if (::MoveFileExW(temporary.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    ::DeleteFileW(temporary.c_str());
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

}  // namespace Vexa::platform
