#pragma once
// Everything the console says, in the one language of the run: English
// and Chinese side by side in console_texts.cpp, together with the English
// of the program's own (GBK) messages.

#include <initializer_list>
#include <string>

#include "startup/outcome.h"

namespace Vexa::console {

enum class Language { English, Chinese };

// The language of the messages the locale asks for: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty; "zh" (zh_CN.UTF-8,
// zh_TW, ...) gives Chinese, anything else English.
Language languageFor(const char* lcAll, const char* lcMessages, const char* lang);
// The same from the process's environment.
Language languageOfEnvironment();

// The console's own texts. %1, %2, ... stand for the arguments.
enum class Say {
    kCaption,  // the prompts' caption, as the windows' message boxes have it
    kCertificateSubject,
    kCertificateThumbprint,
    kThumbprintMatches,
    kThumbprintDiffers,
    kAskAddCertificate,
    kCertificateAskAgain,  // said before a refused certificate is asked once more
    kCertificateNoTerminal,
    kCertificateNoticeAsked,  // the notice's end when the user is asked next
    kCertificateNoticeGiven,  // ... and when a given thumbprint decides
    kServerUnreachable,
    kStarted,
    kAskAgreement,
    kAgreementDeclined,
    kAskFolder,
    kInstallingInto,
    kVersionAvailable,
    kVersionAvailableOver,
    kUpgradeDeclinedByOption,
    kUpgradeDeclined,
    kAskUpgrade,
    kUpgrading,
    kIgnoringArgument,
    kIgnoringWithoutValue,
    kUnknownArgument,
    kNeedsValue,
    kNoReleaseKey,
    kInterrupted,
    kTaskEndedWithoutResult,
    kNothingToFetch,
    kFetchedCounts,
    kFailedOn,
    kFileFailed,
    kDownloadFailed,
    kRemainingFiles,
    kAskRetry,
    kRetryNoEndsRun,
    kRetryNoStartsInstalled,
    kRetryingUnattended,
    kGivingUp,
    kInstalled,
    kInstalledSetupFailed,
    kPatchedOne,
    kPatchedMany,
    kFolderRefused,
};

// The text in the terminal's encoding with its arguments in place
// (arguments are taken as they are: file names, paths, numbers).
std::string say(Language language, Say what, std::initializer_list<std::string> arguments = {});

// The usage for --help and usage errors, with the exit statuses.
std::string usageText(Language language, const std::string& programName);

// The session's download status with its percentage.
std::string downloadingText(Language language, int percent);

// A message of the program (GBK) as the run's language has it, in the
// terminal's encoding: Chinese as written, or its English. A text that
// has no English (a path) is shown as it is.
std::string programText(Language language, const std::string& gbkText, Outcome outcome);

// The certificate notice of the terminal: the window's text, with what to
// do at a terminal instead of a button to click. `asked` says whether a
// question follows (else the given thumbprint decides).
std::string certificateNotice(Language language, bool asked);

}  // namespace Vexa::console
