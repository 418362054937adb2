#include "console/exit_status.h"

#include <cstdlib>
#include <cstring>

#include "session/install_session.h"
#include "session/installer_rules.h"
#include "startup/startup_sequence.h"
#include "transfer/error_codes.h"

namespace Vexa::console {

namespace {
constexpr int kLastErrorCode = kErrorUndefined;
}

int exitStatusForError(int code) {
    if (code < 0) code = -code;
    if (code == 0) return kExitOk;
    if (code == kErrorReleaseRefused) return kExitReleaseRefused;
    if (code > kLastErrorCode) code = kLastErrorCode;
    return kExitErrorBase + code;
}

std::optional<int> exitStatusForMessage(const std::string& text) {
    struct Known {
        const char* text;
        int status;
    };
    const Known known[] = {
        {StartupText::kSocketFailed, kExitFailure},
        {StartupText::kNoNetwork, kExitNoNetwork},
        {StartupText::kCertificateMissing, kExitCertificateRefused},
        {StartupText::kApplicationRunning, kExitApplicationRunning},
        {StartupText::kCreateFolderFailed, kExitFolderFailed},
        {InstallerText::kCreateFailed, kExitFolderFailed},
        {StartupText::kLaunchFailed, kExitStartFailed},
        {StartupText::kTakeoverRenameFailed, kExitRenameFailed},
        {SessionText::kPathInvalid, kExitFailure},
        {SessionText::kAlreadyRunning, kExitFolderLocked},
        {SessionText::kFolderUnsafe, kExitFolderFailed},
    };
    for (const Known& k : known)
        if (text == k.text) return k.status;

    // "...错误码 = %d ; %s": the code sits right after the format's prefix.
    const char* format = StartupText::kPictureFailed;
    const size_t prefix = size_t(std::strstr(format, "%d") - format);
    if (text.compare(0, prefix, format, prefix) == 0) {
        const int code = std::atoi(text.c_str() + prefix);
        return exitStatusForError(code == 0 ? kErrorUndefined : code);
    }

    for (int code = 0; code <= kErrorReleaseRefused; ++code)
        if (text == errorText(code, 1)) return exitStatusForError(code);
    return std::nullopt;
}

}  // namespace Vexa::console
