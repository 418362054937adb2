#pragma once
// Shared by the fuzz targets: a private scratch folder per process for the
// parsers that read files, and a check that stops the run with a message
// (libFuzzer then keeps the input as a crash).

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vexa::fuzz {

// This process's own folder under $TMPDIR (default /tmp), made on first use
// and removed at a normal exit. No trailing separator.
const std::string& scratchDir();

// Writes the input into `name` inside scratchDir (created or truncated) and
// returns its path. Aborts when the file cannot be written: the target would
// test nothing.
std::string writeScratchFile(const std::string& name, const uint8_t* data, std::size_t size);

// The whole file, or an empty string when it cannot be read.
std::string readWholeFile(const std::string& path);

[[noreturn]] void failCheck(const char* condition, const char* file, int line);

}  // namespace Vexa::fuzz

// A property every input must keep; a breach is reported like a crash.
#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::Vexa::fuzz::failCheck(#condition, __FILE__, __LINE__))
