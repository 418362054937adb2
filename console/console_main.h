#pragma once
// Entry points of the terminal front end, for the program's main().

namespace Vexa::console {

// True when the program should run on the terminal: VEXA_UI=console, or no
// display at all (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset or
// empty). VEXA_UI=qt always chooses the windows.
bool consoleModeWanted();

// Runs the whole program on the terminal: remembers the arguments,
// initialises the network library, reads the options (install role: all of them; KX.exe:
// --trust-root, --no-upgrade and --help, other arguments ignored; takeover:
// none, "KXStart" stays exact), runs the start-up sequence and returns the
// process's exit status (console/exit_status.h).
int runConsole(int argc, char** argv);

}  // namespace Vexa::console
