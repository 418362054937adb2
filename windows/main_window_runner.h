#pragma once
// Runs a window "modally as the application's main window": initialise,
// show, and wait in a local event loop until the window's close handling
// has run. Unlike QDialog::exec() this survives the window being hidden
// (the installer and notes windows hide themselves while their progress
// window works, and the progress window hides its owner).

class SkinnedDialog;

// Returns once the window has closed. A window that closes during its
// initialisation (a progress window whose start fails) is never shown.
void runAsMainWindow(SkinnedDialog& window);
