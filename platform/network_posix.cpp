#include "platform/network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <map>

namespace Vexa::platform {

bool isNetworkAlive() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool alive = false;
    for (ifaddrs* a = list; a && !alive; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
        const int family = a->ifa_addr->sa_family;
        alive = family == AF_INET || family == AF_INET6;
    }
    freeifaddrs(list);
    return alive;
}

std::vector<uint8_t> firstAdapterHardwareAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::map<int, std::vector<uint8_t>> byIndex;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen == 0) continue;
        byIndex.emplace(ll->sll_ifindex,
                        std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + ll->sll_halen));
    }
    freeifaddrs(list);
    if (byIndex.empty()) return {};
    return byIndex.begin()->second;
}

}  // namespace Vexa::platform
