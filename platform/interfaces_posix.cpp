#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/interfaces.h"

int ListBroadcastInterfaces(BroadcastInterface* list, int capacity) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return -1;
    int count = 0;
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0 || (flags & IFF_BROADCAST) == 0)
            continue;
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_netmask == nullptr)
            continue;
        unsigned char address[4];
        unsigned char netmask[4];
        std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
        std::memcpy(netmask, &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr,
                    4);
        // The broadcast address the interface was given; an address added
        // without one (ip addr add without brd) shows its own address or
        // nothing here, while the kernel still routes the network's
        // broadcast address, every host bit set, out of that interface.
        unsigned char broadcast[4];
        const sockaddr* given = entry->ifa_broadaddr;
        if (given != nullptr && given->sa_family == AF_INET) {
            std::memcpy(broadcast, &reinterpret_cast<const sockaddr_in*>(given)->sin_addr, 4);
        } else {
            std::memcpy(broadcast, address, 4);
        }
        if (std::memcmp(broadcast, address, 4) == 0 ||
            (broadcast[0] | broadcast[1] | broadcast[2] | broadcast[3]) == 0) {
            for (int i = 0; i < 4; ++i)
                broadcast[i] = static_cast<unsigned char>(address[i] | (~netmask[i] & 0xFFu));
        }
        count = AddBroadcastInterface(list, count, capacity, entry->ifa_name, address, broadcast);
    }
    freeifaddrs(all);
    return count;
}
