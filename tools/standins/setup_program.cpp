// Stand-in for the package's setup program "ZOVovED.exe": records the
// argument it got ("VEXA_setup1/2/3") in "setup-args.txt" of its folder.
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
    folder = folder.substr(0, folder.rfind('/') + 1);
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::ofstream(folder + "setup-args.txt", std::ios::app)
        << (argc > 1 ? argv[1] : "(none)") << " cwd=" << cwd << " at=" << std::time(nullptr)
        << "\n";
    return 0;
}
