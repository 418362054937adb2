/*
 * Makes a uniquely named folder with mkdtemp and removes it, with everything inside, on
 * destruction. file() joins a relative name onto the folder, and write, read and makeDir go
 * through it. Whole-file access goes through writeFile and readFile at the end.
 */
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace vexa::test {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, so the default prefix gives
    // "/tmp/vexa-test-XXXXXX".
    std::string pattern =
        (base && *base ? std::string(base) : std::string("/tmp")) + "/" + prefix + "XXXXXX";
    // mkdtemp rewrites the six X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::runtime_error("cannot make temporary folder " + pattern + ": " +
                                 std::strerror(errno));
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so that the destructor never throws.
    fs::remove_all(m_path, ignored);
}

std::string TempDir::file(const std::string& relative) const {
    return m_path + "/" + relative;
}

std::string TempDir::write(const std::string& relative, const std::string& bytes) const {
    const std::string full = file(relative);
    writeFile(full, bytes);
    return full;
}

std::string TempDir::read(const std::string& relative) const {
    return readFile(file(relative));
}

std::string TempDir::makeDir(const std::string& relative) const {
    const std::string full = file(relative);
    std::error_code ec;
    fs::create_directories(full, ec);
    if (ec) throw std::runtime_error("cannot make folder " + full + ": " + ec.message());
    return full;
}

void writeFile(const std::string& path, const std::string& bytes) {
    const fs::path parent = fs::path(path).parent_path();
    std::error_code ec;
    // A failure here is not reported itself; the open or write below then fails and throws.
    if (!parent.empty()) fs::create_directories(parent, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream, so a failed flush also shows in the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vexa::test
