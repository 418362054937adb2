#pragma once
// Temporary folders and whole-file helpers for tests.

#include <string>

namespace vexa::test {

// A folder made under $TMPDIR (else /tmp) at construction and removed with
// everything in it at destruction. Not copyable or movable: keep it as a
// member or a local for as long as the files are needed.
// Construction throws std::runtime_error when the folder cannot be made.
// The object itself is not synchronised; its files are ordinary files.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vexa-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Absolute path of the folder, without a trailing '/'.
    const std::string& path() const { return m_path; }

    // path() + "/" + relative; relative may contain sub-folders. Makes nothing.
    std::string file(const std::string& relative) const;

    // Writes bytes to file(relative), creating missing parent folders and
    // replacing an existing file. Returns the full path; throws
    // std::runtime_error when the file cannot be written.
    std::string write(const std::string& relative, const std::string& bytes) const;

    // The bytes of file(relative); throws std::runtime_error when unreadable.
    std::string read(const std::string& relative) const;

    // Makes the sub-folder (and its parents); returns its full path.
    std::string makeDir(const std::string& relative) const;

private:
    std::string m_path;
};

// Whole-file helpers on absolute paths, with the same failure rules as above
// (writeFile creates missing parent folders).
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

}  // namespace vexa::test
