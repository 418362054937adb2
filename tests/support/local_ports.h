#pragma once
// Ports on 127.0.0.1 for the servers the tests start themselves.

namespace vexa::test {

// A port that was free a moment ago (the kernel's choice of an ephemeral
// port); throws std::runtime_error when none can be had.
unsigned short freeLoopbackPort();

// Whether something accepts connections on 127.0.0.1 at the port.
bool acceptsOnLoopback(unsigned short port);

}  // namespace vexa::test
