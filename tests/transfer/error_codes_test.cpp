/*
 * Checks the transfer layer's error-code table. mapTransferCode folds raw transfer results into
 * the table's codes. errorText and errorTextEnglish give each code's text by column, and
 * shownErrorText adds this computer's date to the clock-related reasons. mapCertificateFailure
 * turns a certificate verification result into a code. Column 0 is English and column 1 is the
 * Chinese text as GBK bytes, which the tests compare through platform::toGbk.
 */
#include <gtest/gtest.h>

#include <climits>

#include "platform/text.h"
#include "transfer/error_codes.h"

using namespace Vexa;

TEST(ErrorCodes, MapTransferCodes) {
    // Codes 1001 to 1008 and 1024 each map to a code of their own, and 0 stays 0. The values 1000,
    // 1009 and everything above up to INT_MAX map to 17, the undefined row. Every other value,
    // negatives and INT_MIN included, maps to 11.
    const std::pair<int, int> cases[] = {
        {0, 0},    {1001, 3},  {1002, 13}, {1003, 11}, {1004, 14},    {1005, 15},    {1006, 16},
        {1007, 5}, {1000, 17}, {1008, 12}, {1009, 17}, {99999, 17},   {INT_MAX, 17}, {6, 11},
        {28, 11},  {23, 11},   {999, 11},  {-1, 11},   {INT_MIN, 11},
    };
    for (auto [raw, mapped] : cases) EXPECT_EQ(mapTransferCode(raw), mapped) << raw;
    EXPECT_EQ(mapTransferCode(1024), 24);  // the proxy asked for a password
}

TEST(ErrorCodes, TextsOfEveryRowInBothColumns) {
    const char* const english[] = {"OK!",
                                   "System exception.",
                                   "Invalid input value.",
                                   "Failed to open file.",
                                   "Illegal data.",
                                   "Illegal operation.",
                                   "file not found.",
                                   "file exists.",
                                   "Disk IO error.",
                                   "Failed while compressing file.",
                                   "Network not available.",
                                   "Network communication error.",
                                   "Invalid file.",
                                   "Incorrect buffer files.",
                                   "Remote file does NOT exist.",
                                   "HTTP server return other than 200.",
                                   "Remote file has been changed.",
                                   "Undefined error code!"};
    const char* const chinese[] = {u8"正常",
                                   u8"系统异常",
                                   u8"无效输入数值",
                                   u8"打开文件失败",
                                   u8"无效数据",
                                   u8"无效操作",
                                   u8"文件不存在.",
                                   u8"文件已存在.",
                                   u8"磁盘读写错误.",
                                   u8"压缩文件时出错.",
                                   u8"网络不可用.",
                                   u8"网络通讯出错.",
                                   u8"无效的文件.",
                                   u8"不正确的缓存文件.",
                                   u8"远程文件不存在.",
                                   u8"HTTP服务器报错(返回200以外的值).",
                                   u8"远端文件已变更.",
                                   u8"未知错误!"};
    // Rows 0 to 17 form the contiguous run of the table. Row 17 is the undefined-error text that
    // unknown codes fall back to.
    for (int code = 0; code <= 17; ++code) {
        EXPECT_STREQ(errorText(code, 0), english[code]);
        EXPECT_STREQ(errorTextEnglish(code), english[code]);
        // The shown text is GBK, byte for byte.
        EXPECT_EQ(std::string(errorText(code, 1)), platform::toGbk(chinese[code])) << code;
    }
}

TEST(ErrorCodes, OutOfRangeCodesAndColumns) {
    // errorText expects table codes, so a raw transfer code such as 1006 gets the undefined text
    // and not the text of its mapped row.
    EXPECT_STREQ(errorText(1006, 0), "Undefined error code!");
    // A negative code is read by its magnitude, so -14 gives row 14's text. INT_MIN and codes past
    // the table, such as 25, still give the undefined text.
    EXPECT_STREQ(errorText(-14, 0), "Remote file does NOT exist.");
    EXPECT_STREQ(errorTextEnglish(-11), "Network communication error.");
    EXPECT_STREQ(errorText(INT_MIN, 0), "Undefined error code!");
    EXPECT_STREQ(errorText(25, 0), "Undefined error code!");
    // Rows 18, 19 and 24 lie past the run 0 to 17 but still have texts of their own. Rows 20 to 23
    // are checked in the next test.
    EXPECT_STREQ(errorText(19, 0), "Release not offered to this installation yet.");
    // The release refusal has a text of its own.
    EXPECT_STREQ(errorText(-18, 0), "Release refused: not signed by the maker.");
    EXPECT_EQ(std::string(errorText(18, 1)),
              platform::toGbk(u8"更新包未通过签名校验，已拒绝安装。"));
    // So has a proxy that wants a password: no network failure of the server's.
    EXPECT_STREQ(errorText(-24, 0), "The proxy asks for a password (or refused the one given).");
    EXPECT_STREQ(errorTextEnglish(24), errorText(24, 0));
    EXPECT_EQ(std::string(errorText(24, 1)),
              platform::toGbk(u8"代理服务器要求输入密码（或密码不正确）。"));
    // Any column other than 0, such as 2 or 77, gives the column-1 text.
    EXPECT_STREQ(errorText(3, 2), errorText(3, 1));
    EXPECT_STREQ(errorText(3, 77), errorText(3, 1));
}

// Reasons that lie in this computer's clock have texts of their own, shown
// with the date the computer shows; certificate failures are named from the
// verification's result.
TEST(ErrorCodes, ClockReasonsAreNamedWithTheComputersDate) {
    // Each row is checked by its code and by its negation, in both columns. It is also checked
    // through shownErrorText, both with the default column and with column 0.
    const struct {
        int code;
        const char* english;
        const char* chinese;
    } rows[] = {
        {20, "Release refused: the release has expired.", u8"更新包已过期，已拒绝安装。"},
        {21, "This computer's clock looks wrong.", u8"本机时钟似乎不正确。"},
        {22, "The server's certificate is not valid yet.", u8"服务器证书尚未生效，无法安全连接。"},
        {23, "The server's certificate has expired.", u8"服务器证书已过期，无法安全连接。"},
    };
    // Noon, so that the local date is the same in every time zone.
    const int64_t noon = 1'741'089'600;  // 2025-03-04 12:00 UTC
    for (const auto& r : rows) {
        EXPECT_STREQ(errorText(r.code, 0), r.english);
        EXPECT_STREQ(errorText(-r.code, 0), r.english);
        EXPECT_EQ(std::string(errorText(r.code, 1)), platform::toGbk(r.chinese));
        // Without a column argument, shownErrorText gives the GBK text. It appends the computer's
        // local date for the given time and advice to set the clock.
        EXPECT_EQ(shownErrorText(-r.code, noon),
                  platform::toGbk(std::string(r.chinese) +
                                  u8"本机日期为2025-03-04，如不正确，请校正日期和时间后重试。"));
        EXPECT_EQ(shownErrorText(r.code, noon, 0),
                  std::string(r.english) +
                      " This computer's date is 2025-03-04; if that is wrong, set the date and "
                      "time right and try again.");
    }
    // Others are shown as errorText has them.
    EXPECT_EQ(shownErrorText(18, noon), errorText(18, 1));
    EXPECT_EQ(shownErrorText(-11, noon), errorText(11, 1));
    EXPECT_EQ(shownErrorText(INT_MIN, noon), errorText(17, 1));

    EXPECT_EQ(mapCertificateFailure(9),
              kErrorCertificateNotYetValid);  // X509_V_ERR_CERT_NOT_YET_VALID
    EXPECT_EQ(mapCertificateFailure(10), kErrorCertificateExpired);  // X509_V_ERR_CERT_HAS_EXPIRED
    // Other verification results, success (0) among them, are reported as a network error.
    EXPECT_EQ(mapCertificateFailure(0), kErrorNetwork);
    EXPECT_EQ(mapCertificateFailure(20), kErrorNetwork);  // an unknown issuer
}
