/*
 * Supplies every text the console front end shows, in English or Chinese. Each message exists in
 * both languages, with %1 to %9 as placeholders. Chinese texts are kept as UTF-8 and pass through
 * GBK and Terminal::fromGbk before they are printed. say fills a message from the kRows table, and
 * usageText and certificateNotice join fixed fragments. programText takes a GBK message the
 * session or startup code produced and finds its English by comparing it with known texts. The
 * language comes from locale names: languageFor reads them, and languageOfEnvironment feeds it the
 * platform's user language.
 */
#include "console/console_texts.h"

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "console/terminal.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "session/install_session.h"
#include "session/installer_rules.h"
#include "startup/root_certificate.h"
#include "startup/startup_sequence.h"
#include "transfer/error_codes.h"
#include "vexa/build_config.h"

namespace Vexa::console {

namespace {

// One message in both languages, keyed by its Say value. say scans the whole table without
// stopping, so for a Say listed twice the last row wins; for a Say not listed, the pattern and the
// result are empty.
struct Row {
    Say what;
    const char* english;
    const char* chinese;  // UTF-8 here; GBK on its way to the terminal
};

// Row order does not matter, since say searches by key. The kCertificateNoticeAsked and
// kCertificateNoticeGiven rows are middle fragments for certificateNotice: they begin mid-sentence
// and end with a newline, and they take no arguments.
const Row kRows[] = {
    {Say::kCaption, "Vexa reminder", u8"Vexa温馨提示："},
    {Say::kCertificateSubject, "[vexa] root certificate to add to your root store: %1",
     u8"[vexa] 将添加到您的根证书存储区的根证书：%1"},
    {Say::kCertificateThumbprint, "[vexa] its SHA-1 thumbprint: %1",
     u8"[vexa] 证书的 SHA-1 指纹：%1"},
    {Say::kThumbprintMatches, "[vexa] the thumbprint matches --trust-root / VEXA_TRUST_ROOT: added",
     u8"[vexa] 指纹与 --trust-root / VEXA_TRUST_ROOT 一致：已添加"},
    {Say::kThumbprintDiffers,
     "[vexa] the thumbprint differs from --trust-root / VEXA_TRUST_ROOT (%1): refused",
     u8"[vexa] 指纹与 --trust-root / VEXA_TRUST_ROOT（%1）不一致：已拒绝"},
    {Say::kAskAddCertificate,
     "Add this certificate? Compare the thumbprint with the one the maker gives you. [Y/n]: ",
     u8"是否添加此证书？请将指纹与我司提供的指纹核对。[Y/n]: "},
    {Say::kCertificateAskAgain,
     "[vexa] without this certificate Vexa cannot connect to its server safely, so it can "
     "neither install nor upgrade. Please check the thumbprint and choose once more.",
     u8"[vexa] 不安装此证书，Vexa 将无法安全地连接服务器，也就无法安装或升级。"
     u8"请核对指纹后再选择一次。"},
    {Say::kCertificateNoTerminal,
     "[vexa] no terminal to ask: refused. After checking the thumbprint with the maker, run "
     "again with VEXA_TRUST_ROOT=%1",
     u8"[vexa] 没有可以询问的终端：已拒绝。请与我司核对指纹后，以 VEXA_TRUST_ROOT=%1 "
     u8"重新运行"},
    {Say::kCertificateNoticeAsked,
     "comes from. Its thumbprint is shown next, with the question whether to\n"
     "install it: type y and press Enter to install it. If in doubt, note the\n",
     u8"指纹并询问是否安装，请您输入 y 并按回车键安装。如有疑问，\n"},
    {Say::kCertificateNoticeGiven,
     "comes from. It is installed only when its thumbprint is the one\n"
     "--trust-root or VEXA_TRUST_ROOT gives. If in doubt, note the\n",
     u8"指纹，只在与 --trust-root 或 VEXA_TRUST_ROOT 一致时安装。如有疑问，\n"},
    {Say::kServerUnreachable,
     "[vexa] the update server could not be reached: the installed version starts",
     u8"[vexa] 无法连接更新服务器：启动已安装的版本"},
    {Say::kStarted, "[vexa] started %1", u8"[vexa] 已启动 %1"},
    {Say::kAskAgreement, "Do you accept the end-user agreement? [y]es, [N]o, [s]how it: ",
     u8"您是否接受最终用户许可协议？[y] 接受，[N] 不接受，[s] 查看协议: "},
    {Say::kAgreementDeclined,
     "[vexa] the end-user agreement was not accepted (--accept-agreement): nothing installed",
     u8"[vexa] 未接受最终用户许可协议（--accept-agreement）：未安装任何内容"},
    {Say::kAskFolder, "Installation folder [%1]: ", u8"安装目录 [%1]: "},
    {Say::kInstallingInto, "[vexa] installing into %1", u8"[vexa] 正在安装到 %1"},
    {Say::kVersionAvailable, "[vexa] version %1 is available in %2",
     u8"[vexa] 有新版本 %1 可用，安装目录 %2"},
    {Say::kVersionAvailableOver, "[vexa] version %1 is available (installed: %2) in %3",
     u8"[vexa] 有新版本 %1 可用（已安装：%2），安装目录 %3"},
    {Say::kUpgradeDeclinedByOption,
     "[vexa] upgrade declined (--no-upgrade / VEXA_NO_UPGRADE): starting the installed "
     "application",
     u8"[vexa] 已拒绝升级（--no-upgrade / VEXA_NO_UPGRADE）：启动已安装的软件"},
    {Say::kUpgradeDeclined, "[vexa] upgrade declined: starting the installed application",
     u8"[vexa] 已拒绝升级：启动已安装的软件"},
    {Say::kAskUpgrade, "Upgrade to version %1 now? [Y/n] (n starts the installed version): ",
     u8"现在升级到版本 %1 吗？[Y/n]（输入 n 启动已安装的版本）: "},
    {Say::kUpgrading, "[vexa] upgrading now", u8"[vexa] 正在升级"},
    {Say::kIgnoringArgument, "[vexa] ignoring argument: %1", u8"[vexa] 忽略参数：%1"},
    {Say::kIgnoringWithoutValue, "[vexa] ignoring %1 without its value",
     u8"[vexa] 忽略缺少值的 %1"},
    {Say::kUnknownArgument, "%1: unknown argument: %2", u8"%1：未知参数：%2"},
    {Say::kNeedsValue, "%1: %2 needs a value", u8"%1：%2 需要一个值"},
    {Say::kNoReleaseKey, "[vexa] this build has no release key: it installs unsigned releases",
     u8"[vexa] 此版本没有发布密钥：将安装未签名的版本"},
    {Say::kInterrupted,
     "[vexa] interrupted: what was downloaded is kept, and the next run resumes it",
     u8"[vexa] 已中断：已下载的内容会保留，下次运行时继续"},
    {Say::kTaskEndedWithoutResult, "[vexa] the task ended without a result",
     u8"[vexa] 任务结束，但没有结果"},
    {Say::kNothingToFetch, "nothing to fetch", u8"无需下载"},
    {Say::kFetchedCounts, "%1 / %2 fetched", u8"已下载 %1 / %2"},
    {Say::kFailedOn, "[vexa] failed on %1", u8"[vexa] 失败的文件：%1"},
    {Say::kFileFailed, "%1 could not be downloaded: %2 (error code %3)",
     u8"文件 %1 下载失败：%2（错误码 = %3）"},
    {Say::kDownloadFailed, "The download failed: %1 (error code %2)",
     u8"下载失败：%1（错误码 = %2）"},
    {Say::kRemainingFiles, "the remaining files", u8"其余文件"},
    {Say::kAskRetry,
     "Retry? [Y/n] (y downloads %1 again, %2): ", u8"是否重试？[Y/n]（输入 y 重新下载 %1，%2）: "},
    {Say::kRetryNoEndsRun, "n ends the run", u8"输入 n 结束运行"},
    {Say::kRetryNoStartsInstalled, "n starts the installed version", u8"输入 n 启动已安装的版本"},
    {Say::kRetryingUnattended, "[vexa] no terminal to ask: retrying (%1 of %2)",
     u8"[vexa] 没有可以询问的终端：重试（第 %1 次，共 %2 次）"},
    {Say::kGivingUp, "[vexa] no terminal to ask: giving up after %1 retries",
     u8"[vexa] 没有可以询问的终端：重试 %1 次后放弃"},
    {Say::kInstalled, "[vexa] installed version %1 into %2; setup program started",
     u8"[vexa] 已将版本 %1 安装到 %2；安装程序已启动"},
    {Say::kInstalledSetupFailed,
     "[vexa] installed version %1 into %2; the setup program did not start",
     u8"[vexa] 已将版本 %1 安装到 %2；安装程序未能启动"},
    {Say::kPatchedOne, "[vexa] %1 changed file rebuilt from patches: %2 fetched for %3",
     u8"[vexa] %1 个变更的文件由补丁生成：下载 %2，文件共 %3"},
    {Say::kPatchedMany, "[vexa] %1 changed files rebuilt from patches: %2 fetched for %3",
     u8"[vexa] %1 个变更的文件由补丁生成：下载 %2，文件共 %3"},
    {Say::kFolderRefused, "[vexa] installation folder refused: %1", u8"[vexa] 安装目录被拒绝：%1"},
};

// The window's notice up to the sentence about its button, and its last
// line, in both languages.
const char* const kNoticeStart[] = {
    "Dear user,\n"
    "    To keep the software safe, the installation uses SSL and first\n"
    "installs our company's digital certificate, which shows where the program\n",
    u8"尊敬的用户您好：\n"
    u8"    为保证软件的安全性， 安装过程将使用SSL通信并预装\n"
    u8"我公司数字证书来保证程序来源的安全。下面将显示证书的\n"};
// Index 0 is English and index 1 is Chinese, the same column certificateNotice picks for
// kNoticeStart.
const char* const kNoticeEnd[] = {"thumbprint and confirm it with our customer service.\n",
                                  u8"请您记下证书指纹与我司客服人员确认。\n"};

// The English of the program's messages that the console can be given.
std::vector<std::pair<std::string, const char*>> programEnglish() {
    // Each key is the program's own text, compared by exact string equality in programText. A text
    // that differs by even a byte finds no English and is printed as given.
    return {
        {SessionText::kPathInvalid, "Invalid path!"},
        {SessionText::kChecking, "Checking files..."},
        {SessionText::kLocalCheck, "Checking local files..."},
        {SessionText::kFinished, "Download complete... progress: 100%"},
        {SessionText::kNetworkQuestion,
         "Please check that your network works! Retry waits and keeps the software running, "
         "anything else quits"},
        {SessionText::kAlreadyRunning,
         "Another Vexa updater is using this installation folder; please wait until it ends "
         "and try again!"},
        {SessionText::kFolderUnsafe,
         "The installation folder is unsafe (it belongs to another user, or other users can "
         "write to it); please choose another installation folder!"},
        {SessionText::kStopping, "Quitting; what was downloaded is kept..."},
        {SessionText::kAskingServer,
         "Connecting to the server, checking for the newest version..."},
        {StartupText::kSocketFailed, "Socket initialisation failed."},
        {StartupText::kNoNetwork,
         "The network seems to be down... Please check the network connection!"},
        {StartupText::kCertificateMissing,
         "Our company's security certificate is not installed; to keep you safe, the "
         "downloads are not offered! Thank you."},
        {StartupText::kApplicationRunning,
         "Vexa is running; please close Vexa, then install or upgrade. Thank you!"},
        {StartupText::kCreateFolderFailed,
         "The folder could not be created; please start the program with administrator "
         "rights or choose another installation folder!"},
        {StartupText::kLaunchFailed, "The program could not be started!"},
        {StartupText::kTakeoverRenameFailed,
         "The upgrade could not be prepared: the program file could not be replaced; please "
         "close Vexa and try again!"},
        {StartupText::kDirectCaption, "Vexa reminder"},
        {StartupText::kNotUpdateServer,
         "The answer did not come from the update server (perhaps a network's login page). "
         "Please sign in to the network or check its settings, then try again."},
        {InstallerText::kCreateFailed,
         "The folder could not be created; please start the program with administrator "
         "rights, choose another installation folder, or check that the folder is right!"},
    };
}

// "Please contact ..." with the code and one column of its text, in the
// program's words or in English.
std::string contactText(int code, unsigned column, bool english) {
    // Output longer than 511 bytes is cut off by snprintf. The non-English form uses the program's
    // format StartupText::kPictureFailed with the same code and text arguments. This rebuilds the
    // text the program would show, so programText can compare against it.
    char text[512];
    (void)std::snprintf(text, sizeof text,
                        english ? "Please contact customer service for help! Error code = %d ; %s"
                                : StartupText::kPictureFailed,
                        code, errorText(code, column));
    return text;
}

// The usage: "Usage: PROGRAM" and then these.
const char* const kUsage[] = {
    " [options]\n"
    "Installs the Vexa application. Started as KX.exe it updates or repairs the\n"
    "installation it belongs to; started as OstrelKX.exe KXStart it takes over.\n"
    "\n"
    "Options (first installation):\n"
    "  --dir=PATH           installation folder, taken like text typed into the\n"
    "                       folder field: VEXA/ is appended (default\n"
    "                       ~/dorlamenko/Vexa/, so ~/dorlamenko/Vexa/VEXA/)\n"
    "  --show-agreement     print the end-user agreement\n"
    "  --accept-agreement   accept the agreement; without it (or a 'y' typed at\n"
    "                       the terminal) nothing is installed\n"
    "Options (first installation and KX.exe):\n"
    "  --trust-root=SHA1    add the maker's root certificate when its SHA-1\n"
    "                       thumbprint is exactly this (case, blanks and ':'\n"
    "                       do not matter)\n"
    "  --no-upgrade         decline an offered upgrade and start the installed\n"
    "                       application\n"
    "  -y, --yes            upgrade without asking (at a terminal an offered\n"
    "                       upgrade is asked, default yes; unattended it goes on)\n"
    "  --help               print this text\n"
    "  --version            print the program's version\n"
    "\n"
    "Environment:\n"
    "  VEXA_UI=console|qt   choose the front end (console without a display)\n"
    "  VEXA_TRUST_ROOT      like --trust-root (the option wins)\n"
    "  VEXA_NO_UPGRADE=1    like --no-upgrade\n"
    "  VEXA_UPDATE_CHECK_URL  the update server's version-check URL\n"
    "  LC_ALL, LC_MESSAGES, LANG  the language: zh_* Chinese, else English\n"
    "  PAGER                the pager for the agreement at a terminal (default less)\n"
    "\n"
    "Without a terminal on standard input, questions are answered by these\n"
    "settings; a failed download is retried 3 times, then the run gives up.\n"
    "\n"
    "Exit status:\n"
    "  0      done: installed, updated, repaired, application started, up to date\n"
    "  1      another failure\n"
    "  2      unknown option, or an option without its value\n"
    "  3      the agreement was not accepted: nothing installed\n"
    "  4      the maker's root certificate is not in the store\n"
    "  5      no network\n"
    "  6      the main application is running (first installation)\n"
    "  7      another updater is working on the installation folder\n"
    "  8      a folder could not be created, or belongs to someone else\n"
    "  9      the main application or the setup program did not start\n"
    "  10     the update server offers no version (first installation)\n"
    "  11-27  10 + the failure's error code: 18 disk error, 21 network error,\n"
    "         22 invalid file, 24 remote file missing, 25 the server refused,\n"
    "         26 remote file changed\n"
    "  28     the takeover could not put its program file in place\n"
    "  29     the offered release was refused (not the maker's, or older);\n"
    "         KX.exe then started the installed application\n",
    u8" [选项]\n"
    u8"安装 Vexa 软件。以 KX.exe 启动时更新或修复它所在的安装；\n"
    u8"以 OstrelKX.exe KXStart 启动时接管升级。\n"
    u8"\n"
    u8"选项（首次安装）：\n"
    u8"  --dir=PATH           安装目录，与在目录输入框中输入的文字相同：\n"
    u8"                       会追加 VEXA/（默认 ~/dorlamenko/Vexa/，\n"
    u8"                       即 ~/dorlamenko/Vexa/VEXA/）\n"
    u8"  --show-agreement     显示最终用户许可协议\n"
    u8"  --accept-agreement   接受协议；没有此选项（也未在终端输入 y）时\n"
    u8"                       不安装任何内容\n"
    u8"选项（首次安装和 KX.exe）：\n"
    u8"  --trust-root=SHA1    当我司根证书的 SHA-1 指纹与此完全一致时添加它\n"
    u8"                       （不区分大小写，空格和 ':' 无关紧要）\n"
    u8"  --no-upgrade         拒绝提供的升级，启动已安装的软件\n"
    u8"  -y, --yes            不询问直接升级（在终端上会询问是否升级，\n"
    u8"                       默认是；无终端时直接升级）\n"
    u8"  --help               显示本说明\n"
    u8"  --version            显示程序的版本\n"
    u8"\n"
    u8"环境变量：\n"
    u8"  VEXA_UI=console|qt   选择界面（没有显示器时为 console）\n"
    u8"  VEXA_TRUST_ROOT      同 --trust-root（以选项为准）\n"
    u8"  VEXA_NO_UPGRADE=1    同 --no-upgrade\n"
    u8"  VEXA_UPDATE_CHECK_URL  更新服务器的版本检测地址\n"
    u8"  LC_ALL, LC_MESSAGES, LANG  语言：zh_* 为中文，其他为英文\n"
    u8"  PAGER                在终端上显示协议所用的分页程序（默认 less）\n"
    u8"\n"
    u8"标准输入不是终端时，问题由以上设置回答；下载失败时重试 3 次，\n"
    u8"之后放弃。\n"
    u8"\n"
    u8"退出状态：\n"
    u8"  0      完成：已安装、已更新、已修复、已启动软件或已是最新版本\n"
    u8"  1      其他失败\n"
    u8"  2      未知选项，或选项缺少值\n"
    u8"  3      未接受协议：未安装任何内容\n"
    u8"  4      我司根证书不在证书存储区中\n"
    u8"  5      没有网络\n"
    u8"  6      主程序正在运行（首次安装）\n"
    u8"  7      另一个升级程序正在使用安装目录\n"
    u8"  8      无法创建目录，或目录属于其他用户\n"
    u8"  9      主程序或安装程序未能启动\n"
    u8"  10     更新服务器没有提供版本（首次安装）\n"
    u8"  11-27  10 + 失败的错误码：18 磁盘错误，21 网络错误，\n"
    u8"         22 无效的文件，24 远程文件不存在，25 服务器拒绝，\n"
    u8"         26 远程文件已变更\n"
    u8"  28     接管时无法将程序文件放到位\n"
    u8"  29     提供的版本被拒绝（不是我司的，或版本更旧）；\n"
    u8"         KX.exe 随后启动已安装的软件\n"};

// Converts to GBK first and then through Terminal::fromGbk, the same path as the program's own GBK
// messages. Table texts and program texts therefore reach the terminal in one encoding.
std::string fromUtf8(const char* utf8) {
    return Terminal::fromGbk(platform::toGbk(utf8));
}

// Accepts "zh" alone or followed by '_', '.' or '@': "zh", "zh_CN.UTF-8" and "zh@x" are Chinese,
// while "zhx" and "en_US" are not. name[2] is read only after strncmp has matched both characters,
// so a short name is never read past its end.
bool chineseLocale(const char* name) {
    return std::strncmp(name, "zh", 2) == 0 &&
           (name[2] == '\0' || name[2] == '_' || name[2] == '.' || name[2] == '@');
}

}  // namespace

// The first variable that is set and non-empty decides, in the order LC_ALL, LC_MESSAGES, LANG,
// and later ones are not looked at. For example, with LC_MESSAGES="C" and LANG="zh_CN" the result
// is English. When all three are null or empty, the result is English.
Language languageFor(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* name : {lcAll, lcMessages, lang})
        if (name && *name) return chineseLocale(name) ? Language::Chinese : Language::English;
    return Language::English;
}

// The platform's user language name is the only source, passed in the LC_ALL position.
Language languageOfEnvironment() {
    const std::string name = platform::userLanguageName();
    return languageFor(name.c_str(), nullptr, nullptr);
}

// Fills the pattern of `what` in the chosen language with `arguments`. %1 is the first argument
// and %9 the ninth.
std::string say(Language language, Say what, std::initializer_list<std::string> arguments) {
    std::string pattern;
    for (const Row& row : kRows)
        if (row.what == what)
            pattern = language == Language::Chinese ? fromUtf8(row.chinese) : row.english;
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // The character after the current one minus '1' gives the argument index: "%2" gives 1. A
        // character below '1' wraps to a huge size_t, and any non-digit lands past the arguments,
        // so both fall to the literal branch. At the pattern's last character n equals the
        // argument count, so a trailing '%' is copied as is.
        const size_t n = i + 1 < pattern.size() ? size_t(pattern[i + 1] - '1') : arguments.size();
        // A placeholder without a matching argument stays in the output literally: say(kStarted)
        // with no arguments gives "[vexa] started %1". With arguments {"3 MB", "10 MB"}, "%1 / %2
        // fetched" becomes "3 MB / 10 MB fetched".
        if (pattern[i] == '%' && n < arguments.size()) {
            out += arguments.begin()[n];
            // Skips the digit just replaced, so it is not copied as well.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

namespace {

// The busy server's notice in English: the Chinese carries the time it is
// tried again, so it is matched around that time. Empty when gbk is not
// that notice.
std::string serverBusyEnglish(const std::string& gbk) {
    // The program's busy format holds one "%s" for the time. The text before and after it is
    // fixed, and only the time differs between messages.
    const std::string format = SessionText::kServerBusy;
    const size_t at = format.find("%s");
    const std::string before = format.substr(0, at), after = format.substr(at + 2);
    // The text must start with the fixed head and end with the fixed tail, and it must be strictly
    // longer than both together. This leaves a non-empty time and keeps the tail comparison inside
    // the string.
    if (gbk.size() <= before.size() + after.size() || gbk.compare(0, before.size(), before) != 0 ||
        gbk.compare(gbk.size() - after.size(), after.size(), after) != 0)
        return std::string();
    // The time is the part between head and tail. For a format "A%sB" and the text "A10:30B",
    // `when` is "10:30", converted from GBK on its own.
    const std::string when = gbk.substr(before.size(), gbk.size() - before.size() - after.size());
    return "The update server is busy; the update is tried again after " + Terminal::fromGbk(when) +
           ".";
}

}  // namespace

// Column 0 is English and column 1 is Chinese. The English prefix is used as written and the
// Chinese one is converted, while the body of either column goes through fromUtf8.
std::string usageText(Language language, const std::string& programName) {
    const size_t column = language == Language::Chinese ? 1 : 0;
    return (column == 0 ? "Usage: " : fromUtf8(u8"用法：")) + programName +
           fromUtf8(kUsage[column]);
}

// Chinese uses the program's own GBK format for the percent and then converts it. Output is cut at
// 127 bytes.
std::string downloadingText(Language language, int percent) {
    if (language == Language::English)
        return "Downloading files... progress: " + std::to_string(percent) + "%";
    char text[128];
    (void)std::snprintf(text, sizeof text, SessionText::kDownloading, percent);
    return Terminal::fromGbk(text);
}

// Chinese only changes the encoding. English tries, in order: the error table, clock-dependent
// error texts, the contact text, the busy notice, and the fixed table. A text none of them knows
// is printed in its original language.
std::string programText(Language language, const std::string& gbk, Outcome outcome) {
    if (language == Language::Chinese) return Terminal::fromGbk(gbk);
    if (outcome.kind == Outcome::kEngineError) {
        // Column 1 of the error table is the form the program shows. A match is answered with
        // column 0 of the same code.
        if (gbk == errorText(outcome.code, 1)) return errorText(outcome.code, 0);
        // These texts are rebuilt with the time now before they are compared with what the program
        // showed.
        if (concernsClock(outcome.code)) {
            const int64_t now = int64_t(std::time(nullptr));
            if (gbk == shownErrorText(outcome.code, now, 1))
                return shownErrorText(outcome.code, now, 0);
        }
        // Either column may have been filled into the program's contact format. Both are compared,
        // and the answer is the English wording with column 0.
        if (gbk == contactText(outcome.code, 1, false) ||
            gbk == contactText(outcome.code, 0, false))
            return contactText(outcome.code, 0, true);
    }
    // Tried before the fixed table, because the busy notice carries a time that an exact-match key
    // could not contain.
    if (std::string busy = serverBusyEnglish(gbk); !busy.empty()) return busy;
    // Built on the first English call and reused. The initialisation of a function-local static
    // runs once even with concurrent callers.
    static const std::vector<std::pair<std::string, const char*>> english = programEnglish();
    for (const auto& [text, translation] : english)
        if (text == gbk) return translation;
    // Only the encoding changes for a text with no English known here.
    return Terminal::fromGbk(gbk);
}

// Joins the start fragment, a middle depending on `asked`, and the end fragment, then adds an
// empty line and the maker's name indented by 24 spaces. When `asked` is true, the middle tells
// the user to answer the question; when false, it says the thumbprint must equal the one
// --trust-root or VEXA_TRUST_ROOT gives. say already converts its Chinese, so the middle is not
// passed through fromUtf8 again.
std::string certificateNotice(Language language, bool asked) {
    const size_t column = language == Language::Chinese ? 1 : 0;
    const Say middle = asked ? Say::kCertificateNoticeAsked : Say::kCertificateNoticeGiven;
    return fromUtf8(kNoticeStart[column]) + say(language, middle) + fromUtf8(kNoticeEnd[column]) +
           "\n" + std::string(24, ' ') + fromUtf8(VEXA_MAKER_NAME_TEXT);
}

}  // namespace Vexa::console
