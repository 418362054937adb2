#pragma once
// The run's shared connections (platform::HttpConnections) with the
// program's low-speed rule: what all transfers of the run share, so that
// the version answer, the list, its evidence and the files travel on the
// connection made for the first request.

#include "platform/http.h"
#include "transfer/transfer_limits.h"

namespace Vexa {

class SharedConnections : public platform::HttpConnections {
public:
    SharedConnections() : platform::HttpConnections(kLowSpeedLimit) {}
};

}  // namespace Vexa
