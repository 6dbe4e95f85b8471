#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/interfaces.h"

namespace {

// The number of leading one bits of a netmask.
int PrefixLength(const unsigned char netmask[4]) {
    int bits = 0;
    for (int i = 0; i < 4; ++i) {
        for (unsigned bit = 0x80u; bit != 0 && (netmask[i] & bit) != 0; bit >>= 1)
            ++bits;
        if (netmask[i] != 0xFFu)
            break;
    }
    return bits;
}

}  // namespace

int ListBroadcastInterfaces(std::vector<BroadcastInterface>* list) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return -1;
    list->clear();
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
        unsigned char given[4];
        const unsigned char* broadcast = nullptr;
        const sockaddr* named = entry->ifa_broadaddr;
        if (named != nullptr && named->sa_family == AF_INET) {
            std::memcpy(given, &reinterpret_cast<const sockaddr_in*>(named)->sin_addr, 4);
            broadcast = given;
        }
        (void)AddBroadcastInterface(list, entry->ifa_name,
                                    static_cast<int>(if_nametoindex(entry->ifa_name)), address,
                                    PrefixLength(netmask), broadcast);
    }
    freeifaddrs(all);
    return static_cast<int>(list->size());
}

int HasInterface(const char* name) {
    return if_nametoindex(name) != 0 ? 1 : 0;
}
