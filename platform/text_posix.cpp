#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>

namespace Vexa::platform {
namespace {

// Converts with iconv; an unconvertible or invalid input byte sequence is
// replaced by `replacement` and skipped.
std::string convert(const char* to, const char* from, const std::string& text,
                    const std::string& replacement) {
    iconv_t cd = iconv_open(to, from);
    // POSIX defines the failure value as (iconv_t)-1.
    if (cd == iconv_t(-1)) return text;  // NOLINT(performance-no-int-to-ptr)
    std::string out;
    out.reserve(text.size() * 2);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[256];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, size_t(outPtr - buffer));
        if (r == size_t(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip one byte of input.
            out += replacement;
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, size_t(outPtr - buffer));
    iconv_close(cd);
    return out;
}

}  // namespace

std::string toGbk(const std::string& text) {
    return convert("GBK", "UTF-8", text, "?");
}

std::string gbkToUtf8(const std::string& gbk) {
    return convert("UTF-8", "GBK", gbk, "\xEF\xBF\xBD");
}

std::string gbkToLocale(const std::string& gbk) {
    const char* codeset = nl_langinfo(CODESET);
    std::string target = codeset && *codeset ? codeset : "UTF-8";
    // A plain "C" locale reports ASCII; terminals are UTF-8 nowadays.
    if (target == "ANSI_X3.4-1968" || target == "ASCII") target = "UTF-8";
    return convert(target.c_str(), "GBK", gbk, "?");
}

}  // namespace Vexa::platform
