// vexa-console: the program with only its terminal front end, for machines
// without a display and for the console tests.

#include "console/console_main.h"

int main(int argc, char** argv) {
    return Vexa::console::runConsole(argc, argv);
}
