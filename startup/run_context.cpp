/*
 * Picks the version-check URL: a non-empty VEXA_UPDATE_CHECK_URL wins, else the build's default,
 * and the environment is read again on every call.
 */
#include "startup/run_context.h"

#include <cstdlib>

#include "vexa/build_config.h"

namespace Vexa {

std::string configuredUpdateCheckUrl() {
    const char* fromEnvironment = std::getenv("VEXA_UPDATE_CHECK_URL");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : VEXA_DEFAULT_UPDATE_CHECK_URL;
}

}  // namespace Vexa
