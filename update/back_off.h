#pragma once
// Servers that asked for patience: a 429 or 503 answer with Retry-After to
// the version check is recorded in the installation (kBackOffName: one
// "<scheme://host[:port]> <until>" line per server, seconds since 1970), so
// that no start asks that server again before the time it gave. Waits are
// capped at a day from the answer, whatever the server asked.

#include <cstdint>
#include <string>

namespace Vexa {

// The time before which the server of `url` is not to be asked; 0 when
// none is recorded, or the recorded time lies further than a day ahead (no
// wait is ever longer than a day from now).
int64_t backOffUntil(const std::string& installDir, const std::string& url, int64_t now);
// Records (or replaces) the server's time, at most a day from now; false
// when it cannot be written.
bool recordBackOff(const std::string& installDir, const std::string& url, int64_t until);

}  // namespace Vexa
