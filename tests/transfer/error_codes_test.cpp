#include <gtest/gtest.h>

#include <climits>

#include "platform/text.h"
#include "transfer/error_codes.h"

using namespace Vexa;

TEST(ErrorCodes, MapTransferCodes) {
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
    for (int code = 0; code <= 17; ++code) {
        EXPECT_STREQ(errorText(code, 0), english[code]);
        EXPECT_STREQ(errorTextEnglish(code), english[code]);
        // The shown text is GBK, byte for byte.
        EXPECT_EQ(std::string(errorText(code, 1)), platform::toGbk(chinese[code])) << code;
    }
}

TEST(ErrorCodes, OutOfRangeCodesAndColumns) {
    EXPECT_STREQ(errorText(1006, 0), "Undefined error code!");
    EXPECT_STREQ(errorText(-14, 0), "Remote file does NOT exist.");
    EXPECT_STREQ(errorTextEnglish(-11), "Network communication error.");
    EXPECT_STREQ(errorText(INT_MIN, 0), "Undefined error code!");
    EXPECT_STREQ(errorText(20, 0), "Undefined error code!");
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
    EXPECT_STREQ(errorText(3, 2), errorText(3, 1));
    EXPECT_STREQ(errorText(3, 77), errorText(3, 1));
}
