// A stand-in program for process tests. In its current folder it writes
// "report.txt" (complete before it appears): its pid, its current folder and
// its arguments from argv[0] on, one per line. Then it waits until a file
// "stop" appears there, and ends. VEXA_STUB_NAME, when set, becomes its
// process name.

#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (const char* name = std::getenv("VEXA_STUB_NAME")) prctl(PR_SET_NAME, name, 0, 0, 0);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return 2;
    std::FILE* report = std::fopen("report.tmp", "w");
    if (!report) return 3;
    std::fprintf(report, "%d\n%s\n", int(getpid()), cwd);
    for (int i = 0; i < argc; ++i) std::fprintf(report, "%s\n", argv[i]);
    if (std::fclose(report) != 0 || std::rename("report.tmp", "report.txt") != 0) return 4;
    // Ends by itself after two minutes, so a failed test leaves no stray process.
    for (int i = 0; i < 6000 && access("stop", F_OK) != 0; ++i) usleep(20 * 1000);
    return 0;
}
