#pragma once
// The console front end's exit statuses: 0 when the run ended as intended,
// otherwise one value per kind of failure, so that scripts can act on it.

#include <optional>

#include "startup/outcome.h"

namespace Vexa::console {

enum ExitStatus : int {
    kExitOk = 0,                  // installed, updated, repaired, started, up to date
    kExitFailure = 1,             // anything not listed below
    kExitUsage = 2,               // unknown option or missing value
    kExitAgreementDeclined = 3,   // nothing installed
    kExitCertificateRefused = 4,  // the maker's root certificate is not in the store
    kExitNoNetwork = 5,
    kExitApplicationRunning = 6,  // install role: the main application runs
    kExitFolderLocked = 7,        // another updater works on the installation folder
    kExitFolderFailed = 8,        // a folder could not be created
    kExitStartFailed = 9,         // the main application or the setup program did not start
    kExitNothingOffered = 10,     // install role: the server offers no version
    kExitErrorBase = 10,          // 11 to 27: 10 + the engine's error code 1 to 17
    kExitRenameFailed = 28,       // takeover: the program file could not be renamed
    kExitReleaseRefused = 29,     // the offered release is not the maker's (or older,
                                  // expired, or over a weaker transport); the
                                  // installed application started where there is one
    kExitInterrupted = 130,       // Ctrl-C: 128 + SIGINT, as a shell reports it
};

// 10 + the error code (negative codes by their absolute value, codes above
// 17 as 17); 0 for 0.
int exitStatusForError(int code);

// The status a message's outcome stands for; nothing for messages that end
// nothing (a path that could not be written, say). Engine code 0 ("up to
// date") gives kExitOk.
std::optional<int> exitStatusFor(Outcome outcome);

}  // namespace Vexa::console
