#pragma once
// Network presence and machine identity.

#include <cstdint>
#include <string>
#include <vector>

namespace Vexa::platform {

// True when some interface other than loopback is up and has an address.
bool isNetworkAlive();

// Hardware address of the first non-loopback interface that has one, in
// interface-index order; empty when there is none or it cannot be read.
std::vector<uint8_t> firstAdapterHardwareAddress();

}  // namespace Vexa::platform
