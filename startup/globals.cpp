/*
 * Defines the process-wide values: the check URL is chosen once during static initialization, and
 * the rest start empty or zero.
 */
#include "startup/globals.h"

#include <cstdlib>

#include "vexa/build_config.h"

namespace Vexa {
namespace {
std::string initialUpdateCheckUrl() {
    const char* fromEnvironment = std::getenv("VEXA_UPDATE_CHECK_URL");
    // A variable set to an empty string counts as unset.
    return fromEnvironment && *fromEnvironment ? fromEnvironment : VEXA_DEFAULT_UPDATE_CHECK_URL;
}
}  // namespace

std::string updateCheckUrl = initialUpdateCheckUrl();
std::string currentUserName;
int32_t installedVersion = 0;
std::string installedVersionStr;

}  // namespace Vexa
