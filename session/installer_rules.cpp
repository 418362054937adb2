/*
 * Holds the installer's folder rules: which folder the field offers, a per-user record of an
 * unfinished first installation, creating the installation folder and removing it again, and the
 * agreement text. offeredInstallFolder reads the record that rememberUnfinishedInstallation writes
 * and forgetUnfinishedInstallation deletes; a record it will not accept is deleted and the default
 * is offered instead. prepareInstallFolder fills the list of created folders that
 * removeEmptyFolders later walks back.
 */
#include "session/installer_rules.h"

#include <cstring>

#include "platform/files.h"
#include "platform/text.h"

namespace Vexa {

namespace InstallerText {
// 创建路径失败，请用管理员权限启动程序或者更换安装目录或者检查目录是否正确！
const char* const kCreateFailed =
    "\xB4\xB4\xBD\xA8\xC2\xB7\xBE\xB6\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD3\xC3\xB9\xDC\xC0\xED"
    "\xD4\xB1\xC8\xA8\xCF\xDE\xC6\xF4\xB6\xAF\xB3\xCC\xD0\xF2\xBB\xF2\xD5\xDF\xB8\xFC\xBB\xBB"
    "\xB0\xB2\xD7\xB0\xC4\xBF\xC2\xBC\xBB\xF2\xD5\xDF\xBC\xEC\xB2\xE9\xC4\xBF\xC2\xBC\xCA\xC7"
    "\xB7\xF1\xD5\xFD\xC8\xB7\xA3\xA1";
}  // namespace InstallerText

std::string defaultInstallFolder() {
    return platform::appendPath(platform::homeDirectory(), "dorlamenko/Vexa/");
}

namespace {

const char* const kUnfinishedRecord = "unfinished-installation";
const char* const kInstallDirSuffix = "VEXA/";

// An empty state folder gives an empty path, and every caller then leaves the record alone:
// nothing is read, written or deleted.
std::string unfinishedRecordPath() {
    const std::string state = platform::userStateFolder();
    return state.empty() ? state : platform::appendPath(state, kUnfinishedRecord);
}

}  // namespace

std::string offeredInstallFolder() {
    const std::string record = unfinishedRecordPath();
    std::string installDir;
    // The callback answers false once more than 4096 bytes have gathered, which bounds what a
    // record can bring in.
    const bool read =
        !record.empty() && platform::readRegularFile(record, [&](const char* data, size_t size) {
            installDir.append(data, size);
            return installDir.size() <= 4096;
        });
    // Only the one trailing newline that rememberUnfinishedInstallation writes is dropped.
    if (read && !installDir.empty() && installDir.back() == '\n') installDir.pop_back();
    // Only a record this program wrote: an absolute folder ending in the
    // suffix the field appends, one line, and still there.
    const std::string suffix = std::string("/") + kInstallDirSuffix;
    // For example, "/home/u/dorlamenko/Vexa/VEXA/" passes and the field gets
    // "/home/u/dorlamenko/Vexa/": strlen("VEXA/") is 5, so the slash before the suffix stays.
    // "/VEXA/" alone fails, because the size must exceed the suffix's 6.
    const bool usable =
        read && installDir.size() > suffix.size() && installDir[0] == '/' &&
        installDir.find_first_of(std::string("\n\0", 2)) == std::string::npos &&
        installDir.compare(installDir.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        platform::isDirectory(installDir);
    if (!usable) {
        // A refused record is removed so that later runs do not meet it again.
        if (!record.empty()) (void)platform::deleteFile(record);
        return defaultInstallFolder();
    }
    // The field's text: the folder the suffix was appended to.
    return installDir.substr(0, installDir.size() - std::strlen(kInstallDirSuffix));
}

bool rememberUnfinishedInstallation(const std::string& installDir) {
    const std::string record = unfinishedRecordPath();
    // Written whole with owner-only permissions and one closing newline, which
    // offeredInstallFolder strips.
    return !record.empty() && platform::replaceFileWhole(record, installDir + "\n", 0600);
}

void forgetUnfinishedInstallation() {
    if (const std::string record = unfinishedRecordPath(); !record.empty())
        (void)platform::deleteFile(record);
}

std::string installDirForFolder(const std::string& folder) {
    return platform::inFolder(folder, kInstallDirSuffix);
}

bool prepareInstallFolder(const std::string& installDir, std::vector<std::string>* created) {
    std::string absolute = platform::absolutePath(installDir);
    // An existing folder returns at once and leaves `created` untouched.
    if (platform::isDirectory(absolute)) return true;
    std::vector<std::string> missing;  // innermost first
    // Walks up from the target and stops at the root or the first part that exists. Trailing
    // slashes are trimmed first so that "/a/b/" and "/a/b" give the same parent.
    for (std::string path = absolute; !path.empty();) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path.size() <= 1 || platform::pathExists(path)) break;
        missing.push_back(path);
        path = platform::parentFolder(path);
    }
    // `created` is filled only after the folders were made. For "/a/b/c/" under an existing "/a",
    // missing is {"/a/b/c", "/a/b"} and `created` becomes {"/a/b", "/a/b/c"}.
    if (!platform::createDirectories(absolute)) return false;
    if (created) created->assign(missing.rbegin(), missing.rend());
    return true;
}

void removeEmptyFolders(const std::vector<std::string>& created) {
    // Stops at the first folder that cannot be removed: each earlier entry contains it, so none of
    // them could be empty.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        if (!platform::removeEmptyFolder(*it)) return;
}

std::string agreementText() {
    // Forty pieces: the title line, then 39 lines of which all but the last
    // end with CR LF.
    // Long pieces are split over several literals on purpose.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    static const char* const kPieces[] = {
        u8"请您在安装和使用本软件之前仔细阅读以下条款。",
        u8"     "
        u8"本协议是您（个人或单一实体）与本软件开发商之间关于Vexa投资者桌面软件（以下简称“本软件”）"
        u8"的法律协议。",
        u8"     "
        u8"一旦安装、复制或以其他方式使用本软件，即表示您同意接受本协议各项条款的约束；如您不同意，"
        u8"请不要安装或使用本软件。",
        u8"     协议条款",
        u8"1    软件许可",
        u8"1.1  "
        u8"本软件受著作权法及国际著作权条约和其他知识产权法律的保护；本软件仅授予使用许可，并不出售"
        u8"。",
        u8"2    许可范围",
        u8"2.1  您可以在个人计算机上安装、使用、显示、运行本软件。",
        u8"2.2  您可以为备份目的复制本软件的安装程序，但不得用于其他目的。",
        u8"2.3  本协议未明示授予的一切权利均由开发商保留。",
        u8"3    使用规范",
        u8"3.1  您应当以合法方式使用本软件，不得利用本软件从事违法活动。",
        u8"3.2  您不得对本软件进行以下行为：",
        u8"         3.2.1  反向工程、反向编译或反汇编；",
        u8"         3.2.2  修改、删除本软件中的著作权标识；",
        u8"         3.2.3  出租、出借、转售本软件；",
        u8"         3.2.4  以任何方式干扰本软件及其更新服务器的正常运行；",
        u8"         3.2.5  制作、传播与本软件相关的恶意程序。",
        u8"3.3  本软件提供的行情与资讯仅供参考，不构成任何投资建议。",
        u8"3.4  您应妥善保管账户与密码，因您保管不善造成的损失由您自行承担。",
        u8"3.5  本软件会通过加密连接自动检查并安装更新，以保证您使用的是安全的版本。",
        u8"3.6  为提供更新服务，本软件会向更新服务器发送软件版本与机器标识等必要信息。",
        u8"3.7  您不得将本软件用于任何商业化的再分发。",
        u8"3.8  违反上述规定的，开发商有权终止您的使用许可。",
        u8"4    免责声明",
        u8"4.1  投资有风险，您依据本软件信息做出的投资决策由您自行承担风险。",
        u8"4.2  因网络、通信线路等非开发商原因导致的服务中断，开发商不承担责任。",
        u8"4.3  因不可抗力导致的损失，开发商不承担责任。",
        u8"4.4  开发商不保证本软件完全没有错误，但会尽力及时修复。",
        u8"4.5  第三方提供的数据由该第三方负责其准确性。",
        u8"4.6  在法律允许的最大范围内，开发商的责任以您支付的许可费用为限。",
        u8"5    其他条款",
        u8"5.1  开发商可根据需要修订本协议，修订后的协议将随软件更新一并提供。",
        u8"5.2  本协议任何条款被认定无效的，不影响其余条款的效力。",
        u8"   5.3  本协议构成双方之间关于本软件的完整协议。",
        u8"   本协议自您安装本软件之时起生效。",
        u8"   您卸载本软件或开发商终止许可时，本协议终止。",
        u8"本协议的最终解释权归开发商所有。",
        u8"本协议适用中华人民共和国法律。",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    std::string text = std::string(37, ' ') + u8"Vexa软件安装许可协议" + "\r\n";
    // The title line is already ended with CR LF. Each piece after it gets one except the last, so
    // the text has no final line break.
    const size_t count = sizeof kPieces / sizeof kPieces[0];
    for (size_t i = 0; i < count; ++i) {
        text += kPieces[i];
        if (i + 1 < count) text += "\r\n";
    }
    // The literals are UTF-8; the front end's texts are GBK, so the whole text is converted once
    // here.
    return platform::toGbk(text);
}

}  // namespace Vexa
