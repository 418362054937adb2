/*
 * Turns error codes into the English or GBK Chinese texts kept in one fixed table, with the
 * proxy-password code's texts held apart from it. rowOf folds a code onto its table row: a
 * negative code takes its positive's text, and codes past 17 collapse onto row 17, except 18 to
 * 23, which keep their own rows. mapTransferCode and mapCertificateFailure turn raw transfer and
 * certificate-verification results into these codes. shownErrorText adds this computer's local
 * date and advice to the codes that concernsClock picks out. All texts are static, so returned
 * pointers stay valid for the whole run.
 */
#include "transfer/error_codes.h"

#include <cstdio>
#include <ctime>

#include "platform/http.h"

namespace Vexa {
namespace {

constexpr unsigned kLargestCode = 17;  // larger codes show this row's text
// Rows 0 to 23, one per code from kErrorOk to kErrorCertificateExpired; code 24 has no row and is
// answered by kProxyPasswordTexts.
constexpr unsigned kRows = 24;

// The pair of texts a code owns: column 0 of errorText picks english, any other column picks
// chinese.
struct ErrorTexts {
    const char* english;
    const char* chinese;
};

// Indexed by rowOf's result, so the row order must match the ErrorCode values; row 17 is also the
// fallback for unknown codes.
const ErrorTexts kErrorTexts[kRows] = {
    {"OK!", "\xD5\xFD\xB3\xA3"},                                // 0: 正常
    {"System exception.", "\xCF\xB5\xCD\xB3\xD2\xEC\xB3\xA3"},  // 1: 系统异常
    {"Invalid input value.",
     "\xCE\xDE\xD0\xA7\xCA\xE4\xC8\xEB\xCA\xFD\xD6\xB5"},  // 2: 无效输入数值
    {"Failed to open file.",
     "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"},              // 3: 打开文件失败
    {"Illegal data.", "\xCE\xDE\xD0\xA7\xCA\xFD\xBE\xDD"},             // 4: 无效数据
    {"Illegal operation.", "\xCE\xDE\xD0\xA7\xB2\xD9\xD7\xF7"},        // 5: 无效操作
    {"file not found.", "\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA."},  // 6: 文件不存在.
    {"file exists.", "\xCE\xC4\xBC\xFE\xD2\xD1\xB4\xE6\xD4\xDA."},     // 7: 文件已存在.
    {"Disk IO error.", "\xB4\xC5\xC5\xCC\xB6\xC1\xD0\xB4\xB4\xED\xCE\xF3."},  // 8: 磁盘读写错误.
    {"Failed while compressing file.",
     "\xD1\xB9\xCB\xF5\xCE\xC4\xBC\xFE\xCA\xB1\xB3\xF6\xB4\xED."},  // 9: 压缩文件时出错.
    {"Network not available.", "\xCD\xF8\xC2\xE7\xB2\xBB\xBF\xC9\xD3\xC3."},  // 10: 网络不可用.
    {"Network communication error.",
     "\xCD\xF8\xC2\xE7\xCD\xA8\xD1\xB6\xB3\xF6\xB4\xED."},           // 11: 网络通讯出错.
    {"Invalid file.", "\xCE\xDE\xD0\xA7\xB5\xC4\xCE\xC4\xBC\xFE."},  // 12: 无效的文件.
    {"Incorrect buffer files.",
     "\xB2\xBB\xD5\xFD\xC8\xB7\xB5\xC4\xBB\xBA\xB4\xE6\xCE\xC4\xBC\xFE."},  // 13: 不正确的缓存文件.
    {"Remote file does NOT exist.",
     "\xD4\xB6\xB3\xCC\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA."},  // 14: 远程文件不存在.
    {"HTTP server return other than 200.",
     "HTTP\xB7\xFE\xCE\xF1\xC6\xF7\xB1\xA8\xB4\xED(\xB7\xB5\xBB\xD8"
     "200\xD2\xD4\xCD\xE2\xB5\xC4\xD6\xB5)."},  // 15: HTTP服务器报错(返回200以外的值).
    {"Remote file has been changed.",
     "\xD4\xB6\xB6\xCB\xCE\xC4\xBC\xFE\xD2\xD1\xB1\xE4\xB8\xFC."},   // 16: 远端文件已变更.
    {"Undefined error code!", "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3!"},  // 17: 未知错误!
    // 18: 更新包未通过签名校验，已拒绝安装。
    {"Release refused: not signed by the maker.",
     "\xB8\xFC\xD0\xC2\xB0\xFC\xCE\xB4\xCD\xA8\xB9\xFD\xC7\xA9\xC3\xFB\xD0\xA3\xD1\xE9"
     "\xA3\xAC\xD2\xD1\xBE\xDC\xBE\xF8\xB0\xB2\xD7\xB0\xA1\xA3"},
    // 19: 暂未向本机提供该版本。
    {"Release not offered to this installation yet.",
     "\xD4\xDD\xCE\xB4\xCF\xF2\xB1\xBE\xBB\xFA\xCC\xE1\xB9\xA9\xB8\xC3\xB0\xE6\xB1\xBE"
     "\xA1\xA3"},
    // 20: 更新包已过期，已拒绝安装。
    {"Release refused: the release has expired.",
     "\xB8\xFC\xD0\xC2\xB0\xFC\xD2\xD1\xB9\xFD\xC6\xDA\xA3\xAC\xD2\xD1\xBE\xDC\xBE\xF8"
     "\xB0\xB2\xD7\xB0\xA1\xA3"},
    // 21: 本机时钟似乎不正确。
    {"This computer's clock looks wrong.",
     "\xB1\xBE\xBB\xFA\xCA\xB1\xD6\xD3\xCB\xC6\xBA\xF5\xB2\xBB\xD5\xFD\xC8\xB7\xA1\xA3"},
    // 22: 服务器证书尚未生效，无法安全连接。
    {"The server's certificate is not valid yet.",
     "\xB7\xFE\xCE\xF1\xC6\xF7\xD6\xA4\xCA\xE9\xC9\xD0\xCE\xB4\xC9\xFA\xD0\xA7\xA3\xAC"
     "\xCE\xDE\xB7\xA8\xB0\xB2\xC8\xAB\xC1\xAC\xBD\xD3\xA1\xA3"},
    // 23: 服务器证书已过期，无法安全连接。
    {"The server's certificate has expired.",
     "\xB7\xFE\xCE\xF1\xC6\xF7\xD6\xA4\xCA\xE9\xD2\xD1\xB9\xFD\xC6\xDA\xA3\xAC\xCE\xDE"
     "\xB7\xA8\xB0\xB2\xC8\xAB\xC1\xAC\xBD\xD3\xA1\xA3"},
};

// Texts of codes beyond the table.
const ErrorTexts kProxyPasswordTexts = {
    "The proxy asks for a password (or refused the one given).",
    // 代理服务器要求输入密码（或密码不正确）。
    "\xB4\xFA\xC0\xED\xB7\xFE\xCE\xF1\xC6\xF7\xD2\xAA\xC7\xF3\xCA\xE4\xC8\xEB\xC3\xDC\xC2\xEB"
    "\xA3\xA8\xBB\xF2\xC3\xDC\xC2\xEB\xB2\xBB\xD5\xFD\xC8\xB7\xA3\xA9\xA1\xA3"};

// Worked cases: -5 gives 5, 20 stays 20 because 18 to 23 keep their rows, 30 and 24 both give 17,
// and 0 stays 0.
unsigned rowOf(int code) {
    // The most negative int has no positive counterpart; as unsigned it is
    // far above the bound and lands on the last row like any large code.
    unsigned magnitude = code < 0 ? 0u - unsigned(code) : unsigned(code);
    if (magnitude >= kErrorReleaseRefused && magnitude < kRows) return magnitude;
    return magnitude > kLargestCode ? kLargestCode : magnitude;
}

const ErrorTexts& textsOf(int code) {
    // Checked before rowOf, which would fold 24 onto the undefined-code row.
    if (code == kErrorProxyPassword || code == -kErrorProxyPassword) return kProxyPasswordTexts;
    return kErrorTexts[rowOf(code)];
}

}  // namespace

// True for 20 to 23 (expired release, wrong clock, certificate not yet valid or expired) and for
// their negatives; 18, 19 and -19 give false.
bool concernsClock(int code) {
    return (code >= kErrorReleaseExpired && code <= kErrorCertificateExpired) ||
           (code <= -kErrorReleaseExpired && code >= -kErrorCertificateExpired);
}

// Only the two date failures get their own codes, because their cause may be this computer's
// clock; every other verification result reads as a plain network error.
int mapCertificateFailure(long verifyResult) {
    switch (verifyResult) {
        case platform::kCertificateNotYetValid:
            return kErrorCertificateNotYetValid;
        case platform::kCertificateExpired:
            return kErrorCertificateExpired;
        default:
            return kErrorNetwork;
    }
}

// Starts from errorText's text and, for clock codes only, adds a sentence with the local date
// written as YYYY-MM-DD.
std::string shownErrorText(int code, int64_t now, unsigned column) {
    std::string text = errorText(code, column);
    if (!concernsClock(code)) return text;
    const std::time_t t = std::time_t(now);
    std::tm local{};
    char date[32] = "?";
    // If localtime_r cannot convert the time, the date is shown as a question mark.
    if (localtime_r(&t, &local))
        (void)std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday);
    char advice[160];
    // Column 0 gets the English advice and any other column the Chinese, the same choice errorText
    // makes; the English begins with a space so it stands apart from the text.
    if (column == 0)
        (void)std::snprintf(advice, sizeof advice,
                            " This computer's date is %s; if that is wrong, set the date and time "
                            "right and try again.",
                            date);
    else  // 本机日期为%s，如不正确，请校正日期和时间后重试。
        (void)std::snprintf(
            advice, sizeof advice,
            "\xB1\xBE\xBB\xFA\xC8\xD5\xC6\xDA\xCE\xAA%s\xA3\xAC\xC8\xE7\xB2\xBB"
            "\xD5\xFD\xC8\xB7\xA3\xAC\xC7\xEB\xD0\xA3\xD5\xFD\xC8\xD5\xC6\xDA\xBA\xCD"
            "\xCA\xB1\xBC\xE4\xBA\xF3\xD6\xD8\xCA\xD4\xA1\xA3",
            date);
    return text + advice;
}

// Listed transfer codes map one to one; the rest split at 1000, so an unlisted transfer code such
// as 1000 or 1009 becomes 17, while request results below 1000, for example 28, and negatives
// become 11.
int mapTransferCode(int code) {
    switch (code) {
        case kTransferOk:
            return kErrorOk;
        case kTransferFileError:
            return kErrorOpenFile;
        case kTransferStateMismatch:
            return kErrorBufferFiles;
        case kTransferHeadFailed:
            return kErrorNetwork;
        case kTransferNotFound:
            return kErrorRemoteMissing;
        case kTransferBadStatus:
            return kErrorHttpStatus;
        case kTransferRemoteChanged:
            return kErrorRemoteChanged;
        case kTransferNoStateFile:
            return kErrorIllegalOperation;
        case kTransferTooLarge:
            return kErrorInvalidFile;
        case kTransferProxyPassword:
            return kErrorProxyPassword;
        default:
            return code >= 1000 ? kErrorUndefined : kErrorNetwork;
    }
}

// Any nonzero column selects the Chinese text; the pointer refers to static storage and is never
// freed.
const char* errorText(int code, unsigned column) {
    const ErrorTexts& row = textsOf(code);
    return column == 0 ? row.english : row.chinese;
}

const char* errorTextEnglish(int code) {
    return textsOf(code).english;
}

// Ignores its pointer argument; this form fits a translator that passes a user pointer.
const char* errorTextEnglish(int code, void*) {
    return errorTextEnglish(code);
}

}  // namespace Vexa
