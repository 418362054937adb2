// Starting the setup program is starting a program on every system (on
// Windows CreateProcessW refuses a document): never opened in another one.
#include "platform/shell.h"

#include "platform/processes.h"

namespace Vexa::platform {

bool shellExecute(const std::string& file, const std::string& parameter,
                  const std::string& workingDirectory, int* error) {
    std::vector<std::string> arguments;
    if (!parameter.empty()) arguments.push_back(parameter);
    return spawnDetached(file, arguments, workingDirectory, error);
}

}  // namespace Vexa::platform
