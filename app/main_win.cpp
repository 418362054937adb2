// vexa.exe, the Windows program: installs, updates or takes over the main
// application, depending on the name it was started under. The terminal
// front end for now; the arguments arrive as UTF-16 and go on as UTF-8.

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "console/console_main.h"

namespace {

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(size_t(size) - 1);
    return out;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i) arguments.push_back(utf8(wide[i]));
    if (wide) ::LocalFree(wide);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return Vexa::console::runConsole(int(arguments.size()), argv.data());
}
