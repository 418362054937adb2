// The Windows side of platform/network.h, from the IP Helper's adapter list.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include <map>
#include <vector>

#include "platform/network.h"

namespace Vexa::platform {
namespace {

// The adapter list (empty when it cannot be read), as a buffer that holds
// the linked IP_ADAPTER_ADDRESSES records.
std::vector<unsigned char> adapters() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.resize(size);
        const ULONG result = ::GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (result == ERROR_SUCCESS) return buffer;
        if (result != ERROR_BUFFER_OVERFLOW) break;
    }
    return {};
}

const IP_ADAPTER_ADDRESSES* first(const std::vector<unsigned char>& buffer) {
    return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

}  // namespace

bool isNetworkAlive() {
    const std::vector<unsigned char> list = adapters();
    for (const IP_ADAPTER_ADDRESSES* a = first(list); a; a = a->Next) {
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->OperStatus != IfOperStatusUp) continue;
        if (a->FirstUnicastAddress) return true;
    }
    return false;
}

std::vector<uint8_t> firstAdapterHardwareAddress() {
    const std::vector<unsigned char> list = adapters();
    std::map<DWORD, std::vector<uint8_t>> byIndex;
    for (const IP_ADAPTER_ADDRESSES* a = first(list); a; a = a->Next) {
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->PhysicalAddressLength == 0) continue;
        byIndex.emplace(a->IfIndex,
                        std::vector<uint8_t>(a->PhysicalAddress,
                                             a->PhysicalAddress + a->PhysicalAddressLength));
    }
    if (byIndex.empty()) return {};
    return byIndex.begin()->second;
}

}  // namespace Vexa::platform
