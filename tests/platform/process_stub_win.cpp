// A program for the Windows platform tests to start: writes its arguments
// (after the first two), one UTF-8 line each, to the file named by the
// first, then waits the milliseconds the second gives.
//   vexa_process_stub_win <file> <milliseconds> [arguments...]
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

int main() {
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv || count < 3) return 2;
    std::string text;
    for (int i = 3; i < count; ++i) {
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string line(size_t(size > 0 ? size - 1 : 0), '\0');
        if (size > 1)
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line.data(), size, nullptr, nullptr);
        text += line + "\n";
    }
    // Complete before its name appears: the test waits for the name.
    const std::wstring target = argv[1];
    const std::wstring temporary = target + L".part";
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    ::WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    ::CloseHandle(file);
    if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
    ::Sleep(DWORD(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
}
