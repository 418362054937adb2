#pragma once
// What a message shown to the user means for the run, carried beside its
// text so that a front end (the console's exit status, say) never has to
// read it back out of the words.

namespace Vexa {

struct Outcome {
    enum Kind {
        kNone,                // informs; ends nothing (a file that could not be written)
        kFailure,             // ends the run; nothing more specific to say
        kNoNetwork,           //
        kCertificateMissing,  // the maker's root certificate is not in the store
        kApplicationRunning,  // the main application runs
        kFolderLocked,        // another updater works on the installation
        kFolderFailed,        // a folder could not be created or is unsafe
        kStartFailed,         // the main application or the setup program did not start
        kRenameFailed,        // the takeover could not rename the program file
        kEngineError,         // the engine's error code `code` (0: nothing newer)
    };
    Kind kind = kNone;
    int code = 0;

    static Outcome engine(int errorCode) { return {kEngineError, errorCode}; }
};

}  // namespace Vexa
