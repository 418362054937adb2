#pragma once
// Runs a program as a user or a script would: unattended (standard input
// from /dev/null, output captured) or at a pseudo-terminal that the test
// reads and types into.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vexa::test {

// The test's environment with `changes` applied; an empty value removes
// the variable.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes);

struct Finished {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;  // standard output
    std::string err;  // standard error
};

// Spawns program with arguments in folder `cwd`, standard input /dev/null,
// waits for it and returns what it wrote. Throws std::runtime_error when it
// cannot be started.
Finished runUnattended(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& cwd);

// A program on the slave side of a pseudo-terminal (standard input, output
// and error), 100 columns wide.
class PtyProgram {
public:
    PtyProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::string& cwd);
    ~PtyProgram();  // kills the program if it still runs
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    // Reads until `text` appears after what earlier calls consumed; false
    // when the program closes the terminal first. A generous limit guards
    // against a hang only.
    bool waitFor(const std::string& text);
    // Types a line.
    void type(const std::string& line);
    // Reads to the end and returns the exit status.
    int finish();
    // Everything the terminal showed so far.
    const std::string& output() const { return m_output; }

private:
    bool readSome();

    int m_master = -1;
    pid_t m_pid = -1;
    std::string m_output;
    size_t m_consumed = 0;
    bool m_closed = false;
};

}  // namespace vexa::test
