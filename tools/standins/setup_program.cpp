// Stand-in for the package's setup program "ZOVovED.exe": records the
// argument it got ("VEXA_setup1/2/3") in "setup-args.txt" of its folder.
#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <ctime>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char self[4096];
#ifdef _WIN32
    const long n = long(GetModuleFileNameA(nullptr, self, sizeof self));
    const char separator = '\\';
#else
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const char separator = '/';
#endif
    // When the executable's own path cannot be read, argv[0] takes its place.
    std::string folder = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
    // Keeps the trailing separator; with none found, rfind's npos plus one wraps to 0 and the
    // folder is empty, so the record lands in the current directory.
    folder = folder.substr(0, folder.rfind(separator) + 1);
    char cwd[4096] = "";
#ifdef _WIN32
    if (!_getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
#else
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
#endif
    // Appends, so each run adds one line: the argument, the working directory (empty if
    // unreadable) and the seconds since 1970.
    std::ofstream(folder + "setup-args.txt", std::ios::app)
        << (argc > 1 ? argv[1] : "(none)") << " cwd=" << cwd << " at=" << std::time(nullptr)
        << "\n";
    return 0;
}
