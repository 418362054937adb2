#include "transfer/gunzip.h"

#include <cstdio>
#include <vector>

#include <zlib.h>

#include "platform/files.h"

namespace Vexa {

int gunzipFile(const std::string& gzipPath, const std::string& outputPath, int64_t maxOutput) {
    gzFile in = gzopen(gzipPath.c_str(), "rb");
    if (!in) return kGunzipOpenInput;
    // Never through a link planted at the output's name.
    std::FILE* out = platform::createForWriting(outputPath);
    if (!out) {
        gzclose(in);
        return kGunzipCreateOutput;
    }

    constexpr unsigned kBufferSize = 16384;
    std::vector<char> buffer(kBufferSize);
    int result = kGunzipOk;
    int64_t written = 0;
    for (;;) {
        int n = gzread(in, buffer.data(), kBufferSize);
        if (n < 0) {
            result = kGunzipReadFailed;
            break;
        }
        if (n == 0) break;
        if (maxOutput >= 0 && written + n > maxOutput) {
            result = kGunzipTooLarge;
            break;
        }
        written += n;
        if (std::fwrite(buffer.data(), 1, size_t(n), out) < size_t(n)) {
            result = kGunzipShortWrite;
            break;
        }
    }
    // zlib reports a stream cut off before its trailer only when closing.
    const bool inputClosed = gzclose(in) == Z_OK;
    const bool outputClosed = std::fclose(out) == 0;
    if (result == kGunzipTooLarge) return result;
    if (!inputClosed) result = kGunzipCloseInput;
    if (!outputClosed) result = kGunzipCloseOutput;
    return result;
}

}  // namespace Vexa

namespace Vexa {

bool gzipFile(const std::string& inputPath, const std::string& gzipPath, int level) {
    std::FILE* in = std::fopen(inputPath.c_str(), "rb");
    if (!in) return false;
    const std::string mode = "wb" + std::to_string(level);
    gzFile out = gzopen(gzipPath.c_str(), mode.c_str());
    if (!out) {
        (void)std::fclose(in);  // read only: nothing to lose
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n > 0 && gzwrite(out, buffer.data(), unsigned(n)) != int(n)) ok = false;
        if (n < buffer.size() || !ok) break;
    }
    ok = ok && !std::ferror(in);
    (void)std::fclose(in);
    ok = gzclose(out) == Z_OK && ok;
    if (!ok) (void)std::remove(gzipPath.c_str());  // best effort: it may never have been made
    return ok;
}

}  // namespace Vexa
