#pragma once
// What the installation session needs from its front end (a window or a
// terminal). Texts are GBK.

#include <cstdint>
#include <string>

#include "startup/outcome.h"

namespace Vexa {

class ProgressView {
public:
    virtual ~ProgressView() = default;

    // The status line.
    virtual void setStatusText(const std::string& text) = 0;
    // The progress bar (0 to 100; larger values are passed on as they are).
    virtual void setBarPosition(int position) = 0;
    // A question with OK and Cancel, captioned "Vexa温馨提示：". True for OK.
    virtual bool askOkCancel(const std::string& text) = 0;
    // A notice with OK only. The outcome says what it means for the run.
    virtual void showMessage(const std::string& text, Outcome outcome) = 0;
    // Shows (and plays) the animation file; a missing file shows nothing.
    virtual void showAnimation(const std::string& path) = 0;
    // Called on the update worker's thread: arrange for the session's
    // OnInstallProgress to run soon on the front end's thread. Must not block.
    virtual void postProgress() = 0;
    // Closes the front end and with it the program: the front end's close
    // handling calls InstallSession::shutdown.
    virtual void closeWindow() = 0;
    // The new files are in `folder` and its setup program was started (or
    // failed to start); comes before closeWindow. A window has the setup
    // program to show for it; a terminal says so in a line.
    virtual void reportInstalled(const std::string& /*folder*/, bool /*setupStarted*/) {}
    // The installation folder is refused, and why (English, naming the
    // folder that failed); comes before the message. A window leaves it to
    // the log; a terminal says it in a line.
    virtual void reportRefusedFolder(const std::string& /*why*/) {}
    // Some files were rebuilt from patches: how many, the patch bytes that
    // came for them, and the files' own sizes; comes before
    // reportInstalled. A window leaves it to the log; a terminal says it.
    virtual void reportPatches(uint32_t /*files*/, uint64_t /*patchBytes*/,
                               uint64_t /*fileBytes*/) {}
};

}  // namespace Vexa
