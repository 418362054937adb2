#pragma once
// What the Windows implementations of platform/ share: owners of handles,
// UTF-8 <-> UTF-16 at the Windows calls, and the SID this process runs as.
// Included by the _win.cpp files only.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace Vexa::platform::win {

struct HandleClose {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// INVALID_HANDLE_VALUE (and null) become an empty owner.
inline Handle own(HANDLE h) {
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

struct LocalRelease {
    void operator()(void* p) const { ::LocalFree(p); }
};

// UTF-8 as UTF-16 in `codePage`'s sense of the bytes; empty for bytes that
// are not valid there when `strict`, or for empty text.
inline std::wstring widen(const std::string& text, UINT codePage = CP_UTF8, bool strict = true) {
    if (text.empty()) return {};
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int size =
        ::MultiByteToWideChar(codePage, flags, text.data(), int(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(size_t(size), L'\0');
    ::MultiByteToWideChar(codePage, flags, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

// UTF-16 as UTF-8 (an unpaired surrogate becomes U+FFFD).
inline std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), size, nullptr, nullptr);
    return out;
}

inline std::string narrow(const std::wstring& text) {
    return narrow(text.data(), text.size());
}

// The user SID of this process's token (bytes of a SID); empty when the
// token cannot be read.
inline std::vector<BYTE> tokenUser(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const DWORD length = ::GetLengthSid(sid);
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + length);
}

inline const std::vector<BYTE>& currentUserSid() {
    static const std::vector<BYTE> sid = [] {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            return std::vector<BYTE>();
        const Handle owner(token);
        return tokenUser(token);
    }();
    return sid;
}

// The folder rule's judgement of a security descriptor's owner and access
// list: empty when only the user, Administrators, SYSTEM and
// TrustedInstaller own or may change the folder (add entries too, unless
// `addingAllowed`: a drive's root lets every signed-in user add a folder);
// otherwise why not, in English. Deny entries are not weighed: a grant
// counts even where a deny entry would cancel it. (files_win.cpp)
std::string accessReason(PSID owner, PACL dacl, bool addingAllowed);

}  // namespace Vexa::platform::win
