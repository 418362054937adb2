// Stand-in for the main application "OstrelKX.exe": writes "custom.xml"
// with a user, prints what "needInfo.lst" holds and the start argument, then
// exits, or stays running for VEXA_STANDIN_STAY seconds so that the
// updater's running-program detection can be seen.
#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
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
    std::string folder = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
    folder = folder.substr(0, folder.rfind(separator) + 1);

    const char* user = std::getenv("VEXA_DEMO_USER");
    std::ofstream(folder + "custom.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Configs>\n  <CurLoginInUserName "
           "Username=\""
        << (user && *user ? user : "demo_investor") << "\"/>\n</Configs>\n";

    std::cout << "OstrelKX.exe (stand-in) started with argument: "
              << (argc > 1 ? argv[1] : "(none)") << "\n";
    std::ifstream need(folder + "needInfo.lst", std::ios::binary);
    std::string line;
    std::cout << "needInfo.lst:" << (need ? "\n" : " (missing)\n");
    while (std::getline(need, line)) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        std::cout << "  " << line << "\n";
    }
    std::ofstream(folder + "main-application-started.txt", std::ios::app)
        << (argc > 1 ? argv[1] : "") << "\n";
    if (const char* stay = std::getenv("VEXA_STANDIN_STAY")) {
#ifdef _WIN32
        Sleep(DWORD(std::atoi(stay)) * 1000);
#else
        sleep(unsigned(std::atoi(stay)));
#endif
    }
    return 0;
}
