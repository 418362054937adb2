#pragma once
// What one run knows when it asks the update server: where to ask, and who
// and what is installed. The start-up sequence fills it in as it reads the
// installation's files and hands it to the windows and the session.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "update/accepted_release.h"

namespace Vexa {

class SharedConnections;

struct RunContext {
    RunContext() = default;
    explicit RunContext(std::string checkUrl) : updateCheckUrl(std::move(checkUrl)) {}

    std::string updateCheckUrl;
    std::string userName;              // from "custom.xml"; empty until read
    int32_t installedVersion = 0;      // from "file.lst"; 0 until read
    std::string installedVersionText;  // from "file.lst"; empty until read
    // The release the start-up's check accepted (null: none yet): the
    // session installs exactly it, without fetching or judging it again.
    AcceptedReleasePtr release;
    // The connections the start-up's requests ran on: the session's
    // requests share them, so a run makes one connection to its server.
    std::shared_ptr<SharedConnections> connections;
};

// The build's version-check URL, or the VEXA_UPDATE_CHECK_URL environment
// variable when it is set (staging servers, tests).
std::string configuredUpdateCheckUrl();

// Who started the work, and so how it ends.
enum RunMode : int32_t { kRunTakeover = 0, kRunUpdate = 1, kRunInstall = 2 };

}  // namespace Vexa
