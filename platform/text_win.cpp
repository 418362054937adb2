// The Windows side of platform/text.h: GBK is code page 936.
#include <windows.h>

#include "platform/text.h"
#include "platform/win_common.h"

namespace Vexa::platform {
namespace {

constexpr UINT kGbk = 936;

// UTF-16 in code page 936, '?' for what it lacks.
std::string toCodePage(const std::wstring& wide, UINT codePage) {
    if (wide.empty()) return {};
    const int size =
        ::WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), nullptr, 0, "?", nullptr);
    if (size <= 0) return {};
    std::string out(size_t(size), '\0');
    ::WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), out.data(), size, "?",
                          nullptr);
    return out;
}

// GBK as UTF-16, one character at a time so that a byte the code page does
// not decode becomes U+FFFD and only that byte is skipped.
std::wstring fromGbk(const std::string& gbk) {
    std::wstring out;
    out.reserve(gbk.size());
    for (size_t i = 0; i < gbk.size();) {
        const auto lead = static_cast<unsigned char>(gbk[i]);
        if (lead < 0x80) {
            out += wchar_t(lead);
            ++i;
            continue;
        }
        wchar_t decoded[2];
        const int n = i + 1 < gbk.size() ? ::MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS,
                                                                 gbk.data() + i, 2, decoded, 2)
                                         : 0;
        if (n == 1) {
            out += decoded[0];
            i += 2;
        } else if (::MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, gbk.data() + i, 1, decoded,
                                         2) == 1) {
            out += decoded[0];  // a single byte the code page knows (0x80: the euro sign)
            ++i;
        } else {
            out += L'\xFFFD';
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string toGbk(const std::string& text) {
    // Invalid UTF-8 becomes U+FFFD here, then '?'. A character beyond the
    // 16-bit range (GBK has none) is one '?', not one per surrogate.
    std::wstring wide = win::widen(text, CP_UTF8, false);
    std::wstring single;
    single.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        const bool pair = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() &&
                          wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
        single += pair ? L'?' : wide[i];
        if (pair) ++i;
    }
    return toCodePage(single, kGbk);
}

std::string gbkToUtf8(const std::string& gbk) {
    return win::narrow(fromGbk(gbk));
}

std::string gbkToLocale(const std::string& gbk) {
    // The program runs with the UTF-8 code page (its manifest says so), and
    // a console is written to in UTF-16 by the terminal front end.
    return gbkToUtf8(gbk);
}

}  // namespace Vexa::platform
