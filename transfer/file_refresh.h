#pragma once
// A small file kept up to date with its server copy by a conditional
// request: the entity tag and date its server last gave are kept beside it
// ("<path>.vexa-tag"), so an unchanged copy costs one short answer (304) and
// a changed one is replaced whole.

#include <atomic>
#include <cstdint>
#include <string>

namespace Vexa {

class SharedConnections;

inline constexpr const char* kFileTagSuffix = ".vexa-tag";

struct RefreshResult {
    int code = 0;          // an error code (transfer/error_codes.h); 0 success
    bool changed = false;  // the file was replaced by the server's copy
};

// GET url with If-None-Match / If-Modified-Since from the kept tag (none
// kept, or no file: an unconditional GET). 304 keeps the file; 200 replaces
// it (at most maxBytes; larger is kErrorInvalidFile and changes nothing)
// and keeps the new tag; 404 is kErrorRemoteMissing, another status
// kErrorHttpStatus, no answer kErrorNetwork, a file that cannot be written
// kErrorDiskIo. The request ends after timeoutSeconds (0: no limit) or
// within about a second of *keepRunning turning false. With connections,
// the request runs there (reusing the run's connection).
RefreshResult refreshFile(const std::string& path, const std::string& url, int64_t maxBytes,
                          long timeoutSeconds, const std::atomic<bool>* keepRunning = nullptr,
                          SharedConnections* connections = nullptr);

}  // namespace Vexa
