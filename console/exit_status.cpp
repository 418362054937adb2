/*
 * Maps how a run ended onto the console's exit statuses. exitStatusFor gives each Outcome kind its
 * fixed status, and only engine errors go on to exitStatusForError, which folds the engine's code
 * into the range above kExitErrorBase.
 */
#include "console/exit_status.h"

#include "transfer/error_codes.h"

namespace Vexa::console {

namespace {
// The highest engine code with a status of its own; any larger code shares its status.
constexpr int kLastErrorCode = kErrorUndefined;
}

int exitStatusForError(int code) {
    // Negative codes count by their absolute value, so -3 and 3 give the same status.
    if (code < 0) code = -code;
    if (code == 0) return kExitOk;
    // These refusals are checked before any folding, so they never land in the error range.
    if (code == kErrorReleaseRefused || code == kErrorReleaseExpired || code == kErrorClockWrong)
        return kExitReleaseRefused;
    // Refused at the connection: as any connection that failed.
    if (code == kErrorCertificateNotYetValid || code == kErrorCertificateExpired)
        code = kErrorNetwork;
    // The server could not be reached through the proxy: a network failure
    // to a script.
    if (code == kErrorProxyPassword) return kExitErrorBase + kErrorNetwork;
    // A code past the last known one takes the last one's status instead of running into the
    // statuses after the error range.
    if (code > kLastErrorCode) code = kLastErrorCode;
    return kExitErrorBase + code;
}

std::optional<int> exitStatusFor(Outcome outcome) {
    switch (outcome.kind) {
        case Outcome::kNone:
            return std::nullopt;
        case Outcome::kFailure:
            return kExitFailure;
        case Outcome::kNoNetwork:
            return kExitNoNetwork;
        case Outcome::kCertificateMissing:
            return kExitCertificateRefused;
        case Outcome::kApplicationRunning:
            return kExitApplicationRunning;
        case Outcome::kFolderLocked:
            return kExitFolderLocked;
        case Outcome::kFolderFailed:
            return kExitFolderFailed;
        case Outcome::kStartFailed:
            return kExitStartFailed;
        case Outcome::kRenameFailed:
            return kExitRenameFailed;
        case Outcome::kEngineError:
            return exitStatusForError(outcome.code);
    }
    // Reached only for a kind value outside the listed enumerators.
    return kExitFailure;
}

}  // namespace Vexa::console
